#pragma once

#include <string>
#include <string_view>

namespace tarno {

// Strict UTF-8: rejects overlong forms, surrogates and code points above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Strict UTF-8 over bytes that arrive in pieces: a sequence may straddle two
// pieces. Same rules as is_valid_utf8 over the pieces joined.
class Utf8Validator {
 public:
  void feed(std::string_view bytes);
  // Whether everything fed so far is well-formed and ends on a whole character.
  bool valid() const { return !bad_ && need_ == 0; }

 private:
  bool bad_ = false;
  int need_ = 0;                         // continuation bytes still due
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // range of the next one
};

// Lenient decode: each maximal ill-formed subpart becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace tarno
