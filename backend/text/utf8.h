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
  // Ill-formed only because the bytes end before the character does.
  bool incomplete = false;
};

// Decodes the character that starts at `at` (< bytes.size()). Strict: overlong
// forms, surrogates and code points above U+10FFFF are ill-formed. The one
// UTF-8 decoder of the program; everything below is built on it.
Utf8Char decode_utf8_at(std::string_view bytes, std::size_t at);

// True when every byte belongs to a well-formed sequence.
bool is_valid_utf8(std::string_view bytes);

// Strict UTF-8 over bytes that arrive in pieces: a sequence may straddle
// pieces. Same rules as is_valid_utf8 over the pieces joined.
class Utf8Validator {
 public:
  void feed(std::string_view bytes);
  // Whether everything fed so far is well-formed and ends on a whole character.
  bool valid() const { return !bad_ && carry_.empty(); }

 private:
  bool bad_ = false;
  std::string carry_;  // the start of a character the last piece cut short
};

// Lenient decode: each maximal ill-formed subpart becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The lenient decode of the longest start of `bytes` whose text fits in
// `max_text_bytes`, ending on a whole character.
struct LossyPrefix {
  std::string text;
  std::size_t consumed = 0;    // bytes of `bytes` it covers
  std::size_t ill_formed = 0;  // of those, the bytes replaced
  std::size_t replacements = 0;
};
LossyPrefix decode_utf8_lossy_prefix(std::string_view bytes, std::size_t max_text_bytes);

}  // namespace tarno
