#include "shell/message_bridge.h"

#include <string>

#include "app/identity.h"
#include "base/wipe_secret.h"
#include "bridge/wipe_call.h"
#include "commands/command_table.h"
#include "shell/gobject_ptr.h"
#include "shell/page_api.h"

namespace tarno {

void MessageBridge::connect(WebKitUserContentManager* manager, WebKitWebView* view) {
  view_ = view;
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, kMessageHandlerName, nullptr);
  const std::string signal =
      std::string("script-message-with-reply-received::") + kMessageHandlerName;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(&MessageBridge::on_message), this);
}

gboolean MessageBridge::on_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<MessageBridge*>(data);
  // The message carries no frame or origin: accept calls only while the view
  // shows our own page (navigation elsewhere is refused anyway).
  const char* uri = webkit_web_view_get_uri(self->view_);
  if (!uri || !is_app_origin(uri)) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "call refused: not the application page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  // The call may hold the auth key: every copy made of it here is wiped.
  g_autofree char* text = jsc_value_to_string(value);
  std::string message(text);
  explicit_bzero(text, message.size());
  // A reply may come later (a stop waits for the core to end): keep the
  // reply and the script context until then.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  self->handle(message, [pending](Reply result) {
    pending->answer(result);
    wipe_secret(result.json);  // get_auth_key's is the key
  });
  wipe_secret(message);
  return TRUE;
}

MessageBridge::PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

MessageBridge::PendingReply::~PendingReply() {
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
}

void MessageBridge::PendingReply::answer(const Reply& result) {
  // The reply travels as one JSON text that the page parses: handing over a
  // JSON value instead makes WebKit copy it element by element, which for a
  // list of 100,000 keys holds up both processes for seconds.
  // Made in one buffer of its final size and wiped after: it may hold a key.
  std::string envelope;
  envelope.reserve(result.json.size() + 32);
  envelope.append(result.ok ? R"({"ok":true,"v":)" : R"({"ok":false,"v":)");
  envelope.append(result.json);
  envelope.push_back('}');
  GObjectPtr<JSCValue> value(jsc_value_new_string(context_, envelope.c_str()));
  webkit_script_message_reply_return_value(reply_, value.get());
  wipe_secret(envelope);
}

void MessageBridge::handle(const std::string& message, const ReplyFn& done) {
  auto call = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  const WipedAtEnd wiped_call(call);
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string())
    return done(Reply::failure("malformed call"));
  const std::string name = call["cmd"].get<std::string>();
  CallBody body = nlohmann::json::object();
  const WipedAtEnd wiped_body(body);
  if (call.contains("bytes")) {
    body = RawBytes{};
  } else if (call.contains("args")) {
    body = call["args"];
  } else {
    body = nlohmann::json();  // e.g. args that JSON cannot carry
  }
  if (is_shell_operation(name)) return done(run_shell_operation(name, body, listeners_, window_));
  dispatch(context_, name, body, done);
}

}  // namespace tarno
