#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarno {

// One character read from UTF-8 bytes: the code point of a well-formed
// sequence, or none for ill-formed bytes; `length` is how many bytes it
// covers (for ill-formed bytes the maximal subpart that one U+FFFD replaces,
// at least 1).
struct Utf8Char {
  std::optional<char32_t> code_point;
  std::size_t length;
};

// Decodes the character that starts at `at` (< bytes.size()). Strict: overlong
// forms, surrogates and code points above U+10FFFF are ill-formed. The one
// UTF-8 decoder of the program; everything below is built on it.
Utf8Char decode_utf8_at(std::string_view bytes, std::size_t at);

// True when every byte belongs to a well-formed sequence.
bool is_valid_utf8(std::string_view bytes);

// Lenient decode: each maximal ill-formed subpart becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace tarno
