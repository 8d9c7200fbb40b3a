#pragma once

#include <string>
#include <string_view>

namespace tarno {

// A C string ends at its first NUL, so a path or argument holding one would
// reach the system cut short: such strings are refused before they get there.
inline bool contains_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// "{what} contains a NUL character"
std::string nul_character_text(std::string_view what);

}  // namespace tarno
