#include "commands/command_table.h"

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/wipe_secret.h"
#include "bridge/arg_decoder.h"
#include "bridge/bridge_errors.h"
#include "bridge/wipe_call.h"
#include "commands/connection_memory.h"
#include "commands/core_access_commands.h"
#include "commands/save_log.h"
#include "keys/generate_key.h"
#include "keys/keys_file.h"
#include "text/json_string.h"
#include "text/utf8.h"
#include "vpn/start_core.h"
#include "vpn/stop_core.h"

namespace tarno {
namespace {

using Args = std::vector<ArgValue>;
// Answers through the ReplyFn, now or later.
using Run = std::function<void(const CommandContext&, const Args&, ReplyFn&)>;
using RunNow = std::function<Reply(const CommandContext&, const Args&)>;

struct Command {
  std::string_view name;
  std::vector<ArgRule> args;
  Run run;
};

// A command that answers before it returns.
Run now(RunNow run) {
  return [run = std::move(run)](const CommandContext& c, const Args& a, ReplyFn& done) {
    done(run(c, a));
  };
}

// Work that needs nothing of the context, so it may run on another thread.
using RunAlone = std::function<Reply(const Args&)>;

Reply run_guarded(const RunAlone& run, const Args& a) {
  try {
    return run(a);
  } catch (const std::exception& e) {
    return Reply::failure(std::string("internal error: ") + e.what());
  } catch (...) {
    return Reply::failure("internal error");
  }
}

// A command that runs on the queue `queue_of` picks from the context, and
// answers later on the loop's thread; without such a queue, now.
Run queued(BackgroundQueue* CommandContext::*queue_of, RunAlone run) {
  return [queue_of, run = std::move(run)](const CommandContext& c, const Args& a, ReplyFn& done) {
    BackgroundQueue* queue = c.*queue_of;
    if (!queue) return done(run(a));
    queue->run<Reply>([run, a] { return run_guarded(run, a); }, done);
  };
}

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
std::string encode_json(const nlohmann::json& v) { return v.dump(); }

SettingsStore& settings_of(const CommandContext& c) {
  if (!c.settings) throw std::logic_error("the settings are not available");
  return *c.settings;
}

// A settings command's work on the files queue, answering with its reply.
void settings_reply(const CommandContext& c, std::function<Reply(SettingsStore&)> work,
                    ReplyFn done) {
  SettingsStore* settings = &settings_of(c);
  on_files_queue<Reply>(
      c,
      [settings, work = std::move(work)] {
        try {
          return work(*settings);
        } catch (const std::exception& e) {
          return Reply::failure(std::string("internal error: ") + e.what());
        }
      },
      std::move(done));
}

// set_setting: the change in the files, then what follows from it at once.
// "Remember the auth key" goes off only once every kept key is gone: when one
// stays, the switch stays on and the reply names what is left. Its changes
// take turns with the keeping of a key (see remember_client_start).
void set_setting(const CommandContext& c, const std::string& name, bool value, ReplyFn& done) {
  settings_of(c);  // throws here, not inside a turn, when there are none
  const CommandContext* context = &c;
  const auto change = [context, name, value, done](OneAtATime::Finished finished) {
    settings_reply(
        *context,
        [name, value](SettingsStore& settings) {
          return to_reply(settings.set(name, value), &encode_json);
        },
        [context, name, value, done, finished](Reply reply) {
          if (reply.ok) apply_setting(*context, name, value);
          done(std::move(reply));
          finished();
        });
  };
  if (name != kRememberAuthKey.key || !c.auth_keys) return change([] {});
  c.auth_key_turns->run([context, value, change, done](OneAtATime::Finished finished) {
    if (value) return change(finished);
    context->auth_keys->clear_all(
        [change, done, finished, notice = context->keyring_failure](Result<void> cleared) {
          if (!cleared) {
            done(Reply::failure(cleared.error()));
            return finished();
          }
          // No key is kept any more, so no failure to keep one stands either.
          if (notice) notice->clear();
          change(finished);
        });
  });
}

// get_auth_key's reply: the key as a JSON string, made in one buffer of its
// final size, so no copy of the key is left behind in a freed one. A key that
// is not UTF-8 cannot be shown in the page's field: none.
Reply auth_key_reply(const std::string& key) {
  if (!is_valid_utf8(key)) return Reply::success("null");
  std::string text;
  text.reserve(2 + 6 * key.size());  // every byte escaped as \u00XX at most
  append_json_string(text, key);
  return Reply::success(std::move(text));
}

std::string encode_saved_path(const std::optional<std::string>& path) {
  return path ? nlohmann::json(*path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
              : "null";
}

const std::vector<Command>& commands() {
  using enum ArgType;
  static const std::vector<Command> table = {
      {"start_client",
       {{"server", kString}, {"authKey", kString}, {"fullTunnel", kBoolean}},
       [](const CommandContext& c, const Args& a, ReplyFn& done) {
         recheck_core(c);
         std::vector<std::string> args = client_command_line(str(a, 0), str(a, 1), flag(a, 2));
         // The key waits for the start's outcome in a copy that is wiped after.
         std::vector<std::string> key;
         key.push_back(str(a, 1));
         auto held_key = std::make_shared<const WipedStrings>(std::move(key));
         start_core_later(
             c.app, c.state, "client", args, c.core_start_queue, c.observer.get(),
             c.supervisor.get(),
             [&c, server = str(a, 0), held_key, full = flag(a, 2), done](Result<void> started) {
               if (started) remember_client_start(c, server, held_key->get()[0], full);
               done(to_reply(started));
             });
         wipe_secrets(args);
       }},
      {"start_server",
       {{"listen", kString}, {"tunIp", kString}, {"keysFile", kString}, {"nat", kBoolean}},
       [](const CommandContext& c, const Args& a, ReplyFn& done) {
         recheck_core(c);
         std::vector<std::string> args = {"server",  "--listen",    str(a, 0), "--tun-ip",
                                          str(a, 1), "--keys-file", str(a, 2)};
         if (flag(a, 3)) args.emplace_back("--nat");
         start_core_later(c.app, c.state, "server", args, c.core_start_queue, c.observer.get(),
                          c.supervisor.get(), [&c, a, done](Result<void> started) {
                            if (started) {
                              remember_server_start(c, str(a, 0), str(a, 1), str(a, 2), flag(a, 3));
                            }
                            done(to_reply(started));
                          });
       }},
      {"stop_vpn",
       {},
       [](const CommandContext& c, const Args&, ReplyFn& done) {
         if (!c.supervisor) {
           done(to_reply(stop_vpn(c.app, c.state, c.observer.get())));
           return;
         }
         c.supervisor->stop([done](Result<void> r) { done(to_reply(r)); });
       }},
      {"get_status", {}, now([](const CommandContext& c, const Args&) {
         return to_reply(get_status(c.state, c.observer.get()), &status_json);
       })},
      {"list_keys",
       {{"keysFile", kString}},
       queued(&CommandContext::keys_file_queue,
              [](const Args& a) { return to_reply(list_keys(str(a, 0)), &encode_strings); })},
      {"add_key",
       {{"keysFile", kString}, {"key", kString}},
       queued(&CommandContext::keys_file_queue,
              [](const Args& a) { return to_reply(add_key(str(a, 0), str(a, 1))); })},
      {"remove_key",
       {{"keysFile", kString}, {"key", kString}},
       queued(&CommandContext::keys_file_queue,
              [](const Args& a) { return to_reply(remove_key(str(a, 0), str(a, 1))); })},
      {"generate_key",
       {},
       queued(&CommandContext::keygen_queue,
              [](const Args&) { return to_reply(generate_key(), &encode_string); })},
      {"get_settings",
       {},
       [](const CommandContext& c, const Args&, ReplyFn& done) {
         settings_reply(
             c,
             [](SettingsStore& settings) { return Reply::success(encode_json(settings.read())); },
             done);
       }},
      {"set_setting",
       {{"name", kString}, {"value", kBoolean}},
       [](const CommandContext& c, const Args& a, ReplyFn& done) {
         set_setting(c, str(a, 0), flag(a, 1), done);
       }},
      {"get_connection",
       {},
       [](const CommandContext& c, const Args&, ReplyFn& done) {
         settings_reply(
             c,
             [](SettingsStore& settings) {
               const auto connection = settings.remembered();
               return Reply::success(connection ? remembered_json(*connection).dump() : "null");
             },
             done);
       }},
      {"get_auth_key",
       {{"server", kString}},
       [](const CommandContext& c, const Args& a, ReplyFn& done) {
         if (!c.auth_keys) return done(Reply::success("null"));
         SettingsStore* settings = &settings_of(c);
         AuthKeyVault* vault = c.auth_keys;
         on_files_queue<bool>(
             c, [settings] { return settings->switch_on(kRememberAuthKey); },
             [vault, server = str(a, 0), done](bool remembering) {
               if (!remembering) return done(Reply::success("null"));
               vault->lookup(server, [done](Result<std::optional<std::string>> found) {
                 // The page fills the field with it; a keyring that cannot
                 // answer leaves the field empty rather than failing the page.
                 if (!found || !found.value()) return done(Reply::success("null"));
                 std::string& key = *found.value();
                 done(auth_key_reply(key));
                 wipe_secret(key);
               });
             });
       }},
      {"get_keyring",
       {},
       [](const CommandContext& c, const Args&, ReplyFn& done) {
         if (!c.auth_keys) {
           return done(Reply::success(
               R"({"available":false,"reason":"No Secret Service","failure":null})"));
         }
         c.auth_keys->probe(
             [done, notice = c.keyring_failure](const AuthKeyVault::Availability& why_not) {
               nlohmann::ordered_json j;
               j["available"] = !why_not.has_value();
               j["reason"] = why_not ? nlohmann::ordered_json(*why_not) : nullptr;
               // The last failure to keep (or remove) a key, until one succeeds.
               j["failure"] = notice && notice->text() ? nlohmann::ordered_json(*notice->text())
                                                       : nlohmann::ordered_json(nullptr);
               done(Reply::success(
                   j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
             });
       }},
      {"get_reconnect", {}, now([](const CommandContext& c, const Args&) {
         return Reply::success(c.reconnector ? c.reconnector->reconnect_json()
                                             : std::string(R"({"in_secs":null,"failure":null})"));
       })},
      {"check_core",
       {},
       [](const CommandContext& c, const Args&, ReplyFn& done) { check_core_command(c, done); }},
      {"grant_core",
       {},
       [](const CommandContext& c, const Args&, ReplyFn& done) { grant_core_command(c, done); }},
      {"save_log",
       {{"text", kString}},
       [](const CommandContext& c, const Args& a, ReplyFn& done) {
         // The dialog on the loop's thread, the writing on the files queue.
         auto path = choose_log_path(c.save_chooser);
         if (!path || !path.value()) return done(to_reply(path, &encode_saved_path));
         on_files_queue<Reply>(
             c,
             [path = *path.value(), text = str(a, 0)] {
               return to_reply(write_log(path, text), &encode_saved_path);
             },
             done);
       }},
  };
  return table;
}

}  // namespace

void dispatch(const CommandContext& context, std::string_view name, const CallBody& body,
              ReplyFn done) {
  for (const Command& command : commands()) {
    if (command.name != name) continue;
    auto args = decode_args(command.name, command.args, body);
    if (!args) return done(Reply::failure(args.error()));
    // A command that needs an argument later keeps a copy of its own.
    const WipedAtEnd wiped(args.value());
    // Exactly one reply, also when the command throws after answering.
    auto answered = std::make_shared<bool>(false);
    ReplyFn once = [answered, done](Reply r) {
      *answered = true;
      done(std::move(r));
    };
    try {
      command.run(context, args.value(), once);
    } catch (const std::exception& e) {
      // An internal fault: report it; the state lock, if held, is now poisoned.
      if (!*answered) done(Reply::failure(std::string("internal error: ") + e.what()));
    } catch (...) {
      if (!*answered) done(Reply::failure("internal error"));
    }
    return;
  }
  done(Reply::failure(command_not_found(name)));
}

std::vector<CommandShape> command_shapes() {
  std::vector<CommandShape> shapes;
  for (const Command& command : commands()) shapes.push_back({command.name, command.args});
  return shapes;
}

Reply dispatch(const CommandContext& context, std::string_view name, const CallBody& body) {
  std::optional<Reply> reply;
  dispatch(context, name, body, [&reply](Reply r) { reply = std::move(r); });
  return reply ? std::move(*reply) : Reply::failure("internal error: the reply comes later");
}

}  // namespace tarno
