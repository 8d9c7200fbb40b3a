#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarno {

// What execve reads of a file to recognise it (BINPRM_BUF_SIZE).
constexpr std::size_t kScriptHeadSize = 256;

// The program the kernel runs for a file that starts with "#!": the first
// word after it, as execve reads it from the file's first 256 bytes.
// nullopt when `head` (the file's first bytes) is no such script or one the
// kernel would refuse to run (no interpreter, a name cut off by the limit).
std::optional<std::string> script_interpreter(std::string_view head);

}  // namespace tarno
