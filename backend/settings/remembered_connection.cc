/*
 * Converts a remembered connection to a JSON object and back; both directions spell the same
 * member names, so a name changed in one alone makes that field read back as its default.
 */
#include "settings/remembered_connection.h"

namespace tarno {
namespace {

template <typename T>
void read_member(const nlohmann::json& j, const char* key, T& field) {
  const auto it = j.find(key);
  if (it == j.end()) return;
  // Any T but bool is read as a string; checking the type first keeps get from throwing.
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) field = it->template get<bool>();
  } else {
    if (it->is_string()) field = it->template get<std::string>();
  }
}

}  // namespace

nlohmann::json remembered_json(const RememberedConnection& c) {
  return {{"mode", c.mode},     {"server", c.server}, {"fullTunnel", c.full_tunnel},
          {"listen", c.listen}, {"tunIp", c.tun_ip},  {"keysFile", c.keys_file},
          {"nat", c.nat}};
}

RememberedConnection remembered_from_json(const nlohmann::json& j) {
  RememberedConnection c;
  if (!j.is_object()) return c;
  read_member(j, "mode", c.mode);
  // The comparison is exact: a hand-edited "Server" becomes "client" too.
  if (c.mode != "server") c.mode = "client";
  read_member(j, "server", c.server);
  read_member(j, "fullTunnel", c.full_tunnel);
  read_member(j, "listen", c.listen);
  read_member(j, "tunIp", c.tun_ip);
  read_member(j, "keysFile", c.keys_file);
  read_member(j, "nat", c.nat);
  return c;
}

}  // namespace tarno
