#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tarno {

// The Connect page's fields as they were at the last successful start, for
// the page to open with next time. Never the auth key: that belongs to the
// Secret Service, if anywhere.
struct RememberedConnection {
  std::string mode = "client";  // the mode tab: "client" or "server"
  std::string server;
  bool full_tunnel = false;
  std::string listen = "0.0.0.0:51820";
  std::string tun_ip = "10.0.0.1";
  std::string keys_file = "/etc/tarno/keys.txt";
  bool nat = false;

  bool operator==(const RememberedConnection&) const = default;
};

// The page's form: {"mode":..,"server":..,"fullTunnel":..,"listen":..,
// "tunIp":..,"keysFile":..,"nat":..}.
nlohmann::json remembered_json(const RememberedConnection& connection);

// Reads what remembered_json wrote, as found in a settings file that may have
// been edited by hand: a member that is missing or of the wrong type keeps
// its default, a mode other than "server" is "client", anything else
// (an "authKey" above all) is left out.
RememberedConnection remembered_from_json(const nlohmann::json& j);

}  // namespace tarno
