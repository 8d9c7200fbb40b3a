#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarno {

// What `--status` prints: the status record as get_status replies it
// (`status_json`), followed by "reconnect_in_secs": the whole seconds until
// the next try of a reconnection under way, or null when none is due. A
// reply that is not a JSON object is printed as it is.
std::string command_line_status(const std::string& status_json,
                                std::optional<std::uint64_t> reconnect_in_secs);

}  // namespace tarno
