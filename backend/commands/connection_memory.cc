#include "commands/connection_memory.h"

#include <cstdio>
#include <functional>
#include <memory>

#include "app/identity.h"
#include "base/wipe_secret.h"

namespace tarno {
namespace {

void warn(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s: %s\n", std::string(kPackageName).c_str(), what.c_str(),
               why.c_str());
}

// The start's fields, merged into what was remembered (the other mode's fields
// stay), on the files queue. Answers whether the auth key is to be kept.
using Merge = std::function<void(RememberedConnection&)>;
void keep(const CommandContext& c, Merge merge, std::function<void(bool)> then) {
  SettingsStore* settings = c.settings;
  on_files_queue<bool>(
      c,
      [settings, merge = std::move(merge)] {
        RememberedConnection connection = settings->remembered().value_or(RememberedConnection{});
        merge(connection);
        const Result<void> kept = settings->remember(connection);
        if (!kept) warn("cannot remember the connection", kept.error());
        return settings->switch_on(kRememberAuthKey);
      },
      std::move(then));
}

// Holds the auth key until it is stored, then wipes it.
struct HeldKey {
  std::string key;
  explicit HeldKey(std::string k) : key(std::move(k)) {}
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
  AuthKeyVault* vault = c.auth_keys;
  keep(
      c,
      [server, full_tunnel](RememberedConnection& connection) {
        connection.mode = "client";
        connection.server = server;
        connection.full_tunnel = full_tunnel;
      },
      [vault, server, held, notice = c.keyring_failure](bool keep_key) {
        if (!vault || !keep_key) return;
        vault->store(server, held->key, [notice](Result<void> stored) {
          if (stored) {
            if (notice) notice->clear();
            return;
          }
          warn("cannot keep the auth key", stored.error());
          if (notice) notice->report("cannot keep the auth key: " + stored.error());
        });
      });
}

}  // namespace

void remember_client_start(const CommandContext& c, const std::string& server,
                           const std::string& auth_key, bool full_tunnel) {
  if (!c.settings) return;
  auto held = std::make_shared<HeldKey>(c.auth_keys ? auth_key : std::string());
  once_settled(c, [context = &c, server, held, full_tunnel] {
    keep_client_start(*context, server, held, full_tunnel);
  });
}

void remember_server_start(const CommandContext& c, const std::string& listen,
                           const std::string& tun_ip, const std::string& keys_file, bool nat) {
  if (!c.settings) return;
  once_settled(c, [context = &c, listen, tun_ip, keys_file, nat] {
    keep(
        *context,
        [listen, tun_ip, keys_file, nat](RememberedConnection& connection) {
          connection.mode = "server";
          connection.listen = listen;
          connection.tun_ip = tun_ip;
          connection.keys_file = keys_file;
          connection.nat = nat;
        },
        [](bool) {});
  });
}

void apply_setting(const CommandContext& c, std::string_view name, bool value) {
  if (name == kReconnectAutomatically.key && c.reconnector) c.reconnector->set_enabled(value);
}

}  // namespace tarno
