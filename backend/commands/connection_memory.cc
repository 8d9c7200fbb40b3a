#include "commands/connection_memory.h"

#include <cstdio>
#include <functional>
#include <memory>

#include "app/identity.h"
#include "base/wipe_secret.h"

namespace tarno {
namespace {

void warn(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s: %s\n", std::string(kProgramName).c_str(), what.c_str(),
               why.c_str());
}

// The start's fields, merged into what was remembered (the other mode's fields
// stay), on the files queue.
using Merge = std::function<void(RememberedConnection&)>;
void keep(const CommandContext& c, Merge merge) {
  SettingsStore* settings = c.settings;
  on_files_queue<bool>(
      c,
      [settings, merge = std::move(merge)] {
        RememberedConnection connection = settings->remembered().value_or(RememberedConnection{});
        merge(connection);
        const Result<void> kept = settings->remember(connection);
        if (!kept) warn("cannot remember the connection", kept.error());
        return kept.ok();
      },
      [](bool) {});
}

// Holds the auth key until it is stored, then wipes it.
struct HeldKey {
  std::string key;
  explicit HeldKey(const std::string& k) : key(k) {}
  HeldKey(const HeldKey&) = delete;
  HeldKey& operator=(const HeldKey&) = delete;
  ~HeldKey() { wipe_secret(key); }
};

// A start that fails at once is no connection to come back to.
void once_settled(const CommandContext& c, std::function<void()> remember) {
  if (!c.supervisor) return remember();
  c.supervisor->when_settled(std::move(remember));
}

void keep_client_start(const CommandContext& c, const std::string& server,
                       std::shared_ptr<HeldKey> held, bool full_tunnel) {
  keep(c, [server, full_tunnel](RememberedConnection& connection) {
    connection.mode = "client";
    connection.server = server;
    connection.full_tunnel = full_tunnel;
  });
  AuthKeyVault* vault = c.auth_keys;
  if (!vault) return;
  const CommandContext* context = &c;
  // The switch is read in the key's turn: a switch-off asked for before
  // this start is written by then, and one asked for after it waits.
  c.auth_key_turns->run([context, vault, server, held](OneAtATime::Finished finished) {
    SettingsStore* settings = context->settings;
    on_files_queue<bool>(
        *context, [settings] { return settings->switch_on(kRememberAuthKey); },
        [vault, server, held, finished, notice = context->keyring_failure](bool keep_key) {
          if (!keep_key) return finished();
          vault->store(server, held->key, [notice, finished](Result<void> stored) {
            if (stored) {
              if (notice) notice->clear();
            } else {
              warn("cannot keep the auth key", stored.error());
              if (notice) notice->report("cannot keep the auth key: " + stored.error());
            }
            finished();
          });
        });
  });
}

}  // namespace

void remember_client_start(const CommandContext& c, const std::string& server,
                           const std::string& auth_key, bool full_tunnel) {
  if (!c.settings) return;
  // Straight from the key: a temporary copy would be freed unwiped.
  auto held = c.auth_keys ? std::make_shared<HeldKey>(auth_key) : std::make_shared<HeldKey>("");
  once_settled(c, [context = &c, server, held, full_tunnel] {
    keep_client_start(*context, server, held, full_tunnel);
  });
}

void remember_server_start(const CommandContext& c, const std::string& listen,
                           const std::string& tun_ip, const std::string& keys_file, bool nat) {
  if (!c.settings) return;
  once_settled(c, [context = &c, listen, tun_ip, keys_file, nat] {
    keep(*context, [listen, tun_ip, keys_file, nat](RememberedConnection& connection) {
      connection.mode = "server";
      connection.listen = listen;
      connection.tun_ip = tun_ip;
      connection.keys_file = keys_file;
      connection.nat = nat;
    });
  });
}

void apply_setting(const CommandContext& c, std::string_view name, bool value) {
  if (name == kReconnectAutomatically.key && c.reconnector) c.reconnector->set_enabled(value);
}

}  // namespace tarno
