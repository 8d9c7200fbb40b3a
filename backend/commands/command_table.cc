#include "commands/command_table.h"

#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/arg_decoder.h"
#include "bridge/bridge_errors.h"
#include "commands/save_log.h"
#include "keys/generate_key.h"
#include "keys/keys_file.h"
#include "vpn/start_core.h"
#include "vpn/stop_core.h"

namespace tarno {
namespace {

using Args = std::vector<ArgValue>;
using Run = std::function<Reply(const CommandContext&, const Args&)>;

struct Command {
  std::string_view name;
  std::vector<ArgRule> args;
  Run run;
};

const std::string& str(const Args& a, size_t i) { return std::get<std::string>(a[i]); }
bool flag(const Args& a, size_t i) { return std::get<bool>(a[i]); }

Reply to_reply(const Result<void>& r) {
  return r ? Reply::success("null") : Reply::failure(r.error());
}

template <typename T>
Reply to_reply(const Result<T>& r, std::string (*encode)(const T&)) {
  return r ? Reply::success(encode(r.value())) : Reply::failure(r.error());
}

std::string encode_strings(const std::vector<std::string>& v) { return nlohmann::json(v).dump(); }
std::string encode_string(const std::string& s) { return nlohmann::json(s).dump(); }
std::string encode_saved_path(const std::optional<std::string>& path) {
  return path ? nlohmann::json(*path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
              : "null";
}

const std::vector<Command>& commands() {
  using enum ArgType;
  static const std::vector<Command> table = {
      {"start_client",
       {{"server", kString}, {"authKey", kString}, {"fullTunnel", kBoolean}},
       [](const CommandContext& c, const Args& a) {
         return to_reply(
             start_client(c.app, c.state, str(a, 0), str(a, 1), flag(a, 2), c.observer.get()));
       }},
      {"start_server",
       {{"listen", kString}, {"tunIp", kString}, {"keysFile", kString}, {"nat", kBoolean}},
       [](const CommandContext& c, const Args& a) {
         return to_reply(start_server(c.app, c.state, str(a, 0), str(a, 1), str(a, 2), flag(a, 3),
                                      c.observer.get()));
       }},
      {"stop_vpn",
       {},
       [](const CommandContext& c, const Args&) {
         return to_reply(stop_vpn(c.app, c.state, c.observer.get()));
       }},
      {"get_status",
       {},
       [](const CommandContext& c, const Args&) {
         return to_reply(get_status(c.state, c.observer.get()), &status_json);
       }},
      {"list_keys",
       {{"keysFile", kString}},
       [](const CommandContext&, const Args& a) {
         return to_reply(list_keys(str(a, 0)), &encode_strings);
       }},
      {"add_key",
       {{"keysFile", kString}, {"key", kString}},
       [](const CommandContext&, const Args& a) {
         return to_reply(add_key(str(a, 0), str(a, 1)));
       }},
      {"remove_key",
       {{"keysFile", kString}, {"key", kString}},
       [](const CommandContext&, const Args& a) {
         return to_reply(remove_key(str(a, 0), str(a, 1)));
       }},
      {"generate_key",
       {},
       [](const CommandContext&, const Args&) { return to_reply(generate_key(), &encode_string); }},
      {"save_log",
       {{"text", kString}},
       [](const CommandContext& c, const Args& a) {
         return to_reply(save_log(str(a, 0), c.save_chooser), &encode_saved_path);
       }},
  };
  return table;
}

}  // namespace

Reply dispatch(const CommandContext& context, std::string_view name, const CallBody& body) {
  for (const Command& command : commands()) {
    if (command.name != name) continue;
    auto args = decode_args(command.name, command.args, body);
    if (!args) return Reply::failure(args.error());
    try {
      return command.run(context, args.value());
    } catch (const std::exception& e) {
      // An internal fault: report it; the state lock, if held, is now poisoned.
      return Reply::failure(std::string("internal error: ") + e.what());
    } catch (...) {
      return Reply::failure("internal error");
    }
  }
  return Reply::failure(command_not_found(name));
}

}  // namespace tarno
