#pragma once

#include <string>
#include <string_view>

namespace tarno {

// The bridge's own error texts, each built here and nowhere else.

inline std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

inline std::string command_not_allowed(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

// "invalid args `{key}` for command `{command}`: {detail}"
inline std::string invalid_args(std::string_view command, std::string_view key,
                                std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(detail);
}

}  // namespace tarno
