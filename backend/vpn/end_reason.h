#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarno {

// Why a core ended: how ("exit status 1", "killed by signal 9", "exit status
// unknown"), then ": " and its last error line when it wrote one.
std::string end_reason(std::optional<int> wait_status,
                       const std::optional<std::string>& last_error_line);

// "The core ended after {seconds} s ({end_reason})", for a core that ended by
// itself soon after its start.
std::string early_end_text(std::uint64_t seconds, std::optional<int> wait_status,
                           const std::optional<std::string>& last_error_line);

}  // namespace tarno
