/*
 * Answers the page's shell operations by comparing the name against fixed strings, first the
 * refused ones, then the granted ones. Listen and unlisten check their arguments and change the
 * listener registry; the others ignore the body and ask the window or return application
 * constants. Each path ends in one Reply, failures included.
 */
#include "bridge/shell_operations.h"

#include <string>

#include "app/identity.h"
#include "bridge/arg_decoder.h"
#include "bridge/bridge_errors.h"

namespace tarno {
namespace {

using nlohmann::json;

// Known but outside the page's permission set.
constexpr std::string_view kRefused[] = {
    "shell:window.set_title",
    "shell:window.close",
    "shell:window.destroy",
    "shell:window.hide",
    "shell:window.show",
    "shell:window.set_size",
    "shell:window.set_position",
    "shell:window.minimize",
    "shell:window.maximize",
    "shell:window.set_fullscreen",
    "shell:window.set_decorations",
    "shell:window.set_always_on_top",
    "shell:window.set_icon",
    "shell:app.exit",
    "shell:webview.navigate",
};

Reply event_listen(std::string_view name, const CallBody& body, ListenerRegistry& listeners) {
  auto args = decode_args(name, {{"event", ArgType::kString}}, body);
  if (!args) return Reply::failure(args.error());
  // The reply is the bare new id, such as 1, which event_unlisten takes back as `id`.
  return Reply::success(json(listeners.add(std::get<std::string>(args.value()[0]))).dump());
}

Reply event_unlisten(std::string_view name, const CallBody& body, ListenerRegistry& listeners) {
  // Raw bytes give a null pointer here, so they end in the same failure as a missing id.
  const auto* object = std::get_if<json>(&body);
  const json* id = nullptr;
  if (object && object->is_object()) {
    const auto it = object->find("id");
    if (it != object->end()) id = &*it;
  }
  // Only non-negative integers pass: -1 and 2.0 both fail, so the conversion to uint64 below
  // cannot wrap.
  if (!id || !id->is_number_unsigned())
    return Reply::failure(invalid_args(name, "id", "expected a listener id"));
  // The result is dropped: unlistening an unknown or already removed id also succeeds.
  listeners.remove(id->get<std::uint64_t>());
  return Reply::success("null");
}

}  // namespace

Reply run_shell_operation(std::string_view name, const CallBody& body, ListenerRegistry& listeners,
                          WindowQueries& window) {
  for (auto refused : kRefused)
    if (name == refused) return Reply::failure(command_not_allowed(name));

  if (name == "shell:event.listen") return event_listen(name, body, listeners);
  if (name == "shell:event.unlisten") return event_unlisten(name, body, listeners);
  if (name == "shell:app.name") return Reply::success(json(kShownName).dump());
  if (name == "shell:app.version") return Reply::success(json(kVersion).dump());
  if (name == "shell:app.identifier") return Reply::success(json(kApplicationId).dump());
  if (name == "shell:window.label") return Reply::success(json(kWindowLabel).dump());
  if (name == "shell:window.title") return Reply::success(json(window.title()).dump());
  // Pairs that start with a string make this an object, such as {"height":600,"width":800}.
  if (name == "shell:window.inner_size")
    return Reply::success(
        json{{"width", window.inner_width()}, {"height", window.inner_height()}}.dump());
  if (name == "shell:window.is_maximized")
    return Reply::success(json(window.is_maximized()).dump());
  if (name == "shell:window.toggle_maximize") {
    window.toggle_maximize();
    return Reply::success("null");
  }
  return Reply::failure(command_not_found(name));
}

}  // namespace tarno
