// UTF-8 decoding and white-space trimming over arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace {

using tarno::decode_utf8_at;
using tarno::Utf8Char;

bool is_white(const Utf8Char& c) { return c.code_point && tarno::is_white_space(*c.code_point); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The decoder walks the bytes in steps that cover every byte once, and its
  // well-formed characters are exactly what strict validation accepts.
  bool all_well_formed = true;
  size_t characters = 0, ill_formed = 0;
  for (size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8_at(bytes, i);
    FUZZ_CHECK(c.length >= 1 && c.length <= 4 && i + c.length <= bytes.size());
    if (c.code_point) {
      FUZZ_CHECK(*c.code_point <= 0x10FFFF);
      FUZZ_CHECK(*c.code_point < 0xD800 || *c.code_point > 0xDFFF);
      FUZZ_CHECK(tarno::is_valid_utf8(bytes.substr(i, c.length)));
      ++characters;
    } else {
      all_well_formed = false;
      ++ill_formed;
    }
    i += c.length;
  }
  FUZZ_CHECK(tarno::is_valid_utf8(bytes) == all_well_formed);

  // Lenient decoding: always valid, unchanged for valid input, one U+FFFD per
  // ill-formed subpart.
  const std::string lossy = tarno::decode_utf8_lossy(bytes);
  FUZZ_CHECK(tarno::is_valid_utf8(lossy));
  if (all_well_formed) FUZZ_CHECK(lossy == bytes);
  size_t lossy_characters = 0;
  for (size_t i = 0; i < lossy.size(); i += decode_utf8_at(lossy, i).length) ++lossy_characters;
  FUZZ_CHECK(lossy_characters == characters + ill_formed);

  // Trimming removes whole white-space characters from both ends and nothing
  // else: never an ill-formed byte, never anything from the middle.
  const std::string_view trimmed = tarno::trim_white_space(bytes);
  FUZZ_CHECK(trimmed.data() >= bytes.data() &&
             trimmed.data() + trimmed.size() <= bytes.data() + bytes.size());
  const size_t front = static_cast<size_t>(trimmed.data() - bytes.data());
  const size_t back = front + trimmed.size();
  size_t i = 0;
  while (i < front) {
    const Utf8Char c = decode_utf8_at(bytes, i);
    FUZZ_CHECK(is_white(c));
    i += c.length;
  }
  FUZZ_CHECK(i == front);
  // The cut at the back falls on a character boundary too, and what is cut
  // is white space, read forwards as the program reads it.
  while (i < back) i += decode_utf8_at(bytes, i).length;
  FUZZ_CHECK(i == back);
  while (i < bytes.size()) {
    const Utf8Char c = decode_utf8_at(bytes, i);
    FUZZ_CHECK(is_white(c));
    i += c.length;
  }
  if (!trimmed.empty()) {
    FUZZ_CHECK(!is_white(decode_utf8_at(trimmed, 0)));
    size_t last = 0;
    for (size_t k = 0; k < trimmed.size(); k += decode_utf8_at(trimmed, k).length) last = k;
    FUZZ_CHECK(!is_white(decode_utf8_at(trimmed, last)));
  }
  FUZZ_CHECK(tarno::trim_white_space(trimmed) == trimmed);
  FUZZ_CHECK(tarno::is_blank(bytes) == trimmed.empty());
  return 0;
}
