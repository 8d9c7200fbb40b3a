/*
 * Decodes the text one character at a time and appends each either unchanged or escaped. The
 * position moves by the decoder's length, which is at least 1, so the loop ends on ill-formed
 * input too.
 */
#include "text/escaped_text.h"

#include <cstdio>

#include "text/utf8.h"

namespace tarno {

std::string escaped_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [&out](const char* form, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, form, value);
    out += buf;
  };
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = decode_utf8_at(text, at);
    if (!c.code_point) {
      // A cut-off E2 82 becomes \xE2\x82, one escape for each byte.
      for (std::size_t i = 0; i < c.length; ++i)
        hex("\\x%02X", static_cast<unsigned char>(text[at + i]));
    } else if (*c.code_point < 0x20 || *c.code_point == 0x7f) {
      hex("\\x%02X", static_cast<unsigned>(*c.code_point));
    } else if (*c.code_point >= 0x80 && *c.code_point <= 0x9f) {
      hex("\\u%04X", static_cast<unsigned>(*c.code_point));
    } else if (*c.code_point == '\\') {
      out += "\\\\";
    } else {
      out.append(text.substr(at, c.length));
    }
    at += c.length;
  }
  return out;
}

}  // namespace tarno
