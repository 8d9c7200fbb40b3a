#pragma once

#include <optional>
#include <string>

namespace tarno {

// The whole content of a small file of the system (a /proc entry), read with
// plain reads: nullopt when it cannot be opened or read, for instance because
// the process it describes has just gone. Never throws; reads at most
// `max_bytes`.
std::optional<std::string> read_small_file(const std::string& path, size_t max_bytes = 64 * 1024);

}  // namespace tarno
