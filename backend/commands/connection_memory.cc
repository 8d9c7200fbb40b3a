#include "commands/connection_memory.h"

#include <cstdio>

#include "app/identity.h"

namespace tarno {
namespace {

void warn(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s: %s\n", std::string(kPackageName).c_str(), what.c_str(),
               why.c_str());
}

void keep(const CommandContext& c, const RememberedConnection& connection) {
  const Result<void> kept = c.settings->remember(connection);
  if (!kept) warn("cannot remember the connection", kept.error());
}

}  // namespace

void remember_client_start(const CommandContext& c, const std::string& server,
                           const std::string& auth_key, bool full_tunnel) {
  if (!c.settings) return;
  RememberedConnection connection = c.settings->remembered().value_or(RememberedConnection{});
  connection.mode = "client";
  connection.server = server;
  connection.full_tunnel = full_tunnel;
  keep(c, connection);
  if (!c.auth_keys || !c.settings->switch_on(kRememberAuthKey)) return;
  c.auth_keys->store(server, auth_key, [notice = c.keyring_failure](Result<void> stored) {
    if (stored) {
      if (notice) notice->clear();
      return;
    }
    warn("cannot keep the auth key", stored.error());
    if (notice) notice->report("cannot keep the auth key: " + stored.error());
  });
}

void remember_server_start(const CommandContext& c, const std::string& listen,
                           const std::string& tun_ip, const std::string& keys_file, bool nat) {
  if (!c.settings) return;
  RememberedConnection connection = c.settings->remembered().value_or(RememberedConnection{});
  connection.mode = "server";
  connection.listen = listen;
  connection.tun_ip = tun_ip;
  connection.keys_file = keys_file;
  connection.nat = nat;
  keep(c, connection);
}

void apply_setting(const CommandContext& c, std::string_view name, bool value) {
  if (name == kReconnectAutomatically.key && c.reconnector) c.reconnector->set_enabled(value);
  if (name == kRememberAuthKey.key && !value && c.auth_keys) {
    c.auth_keys->clear_all([notice = c.keyring_failure](Result<void> cleared) {
      if (cleared) {
        if (notice) notice->clear();
        return;
      }
      warn("cannot remove the kept auth keys", cleared.error());
      if (notice) notice->report("cannot remove the kept auth keys: " + cleared.error());
    });
  }
}

}  // namespace tarno
