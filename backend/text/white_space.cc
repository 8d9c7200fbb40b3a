#include "text/white_space.h"

#include <cstddef>

#include "text/utf8.h"

namespace tarno {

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
  // One pass forwards: read backwards, a stray continuation byte would be
  // taken for part of the character before it.
  size_t start = text.size();  // of the first character that is not white space
  size_t end = text.size();    // just past the last one
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_at(text, i);
    if (!c.code_point || !is_white_space(*c.code_point)) {
      if (start == text.size()) start = i;
      end = i + c.length;
    }
    i += c.length;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace tarno
