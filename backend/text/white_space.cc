#include "text/white_space.h"

#include <cstddef>

namespace tarno {
namespace {

// Decodes the code point at `i` and its length. Bytes that do not start a
// complete sequence decode as one byte that is not white space.
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = b(0);
  *len = 1;
  if (b0 < 0x80) return b0;
  const size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (need == 0 || i + need > s.size()) return 0xFFFD;
  for (size_t k = 1; k < need; ++k)
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
  *len = need;
  if (need == 2) return ((b0 & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  if (need == 3) return ((b0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  return ((b0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t len;
    if (!is_white_space(decode_at(text, start, &len))) break;
    start += len;
  }
  size_t end = text.size();
  while (end > start) {
    size_t lead = end - 1;
    while (lead > start && is_continuation(static_cast<unsigned char>(text[lead]))) --lead;
    size_t len;
    if (!is_white_space(decode_at(text, lead, &len))) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace tarno
