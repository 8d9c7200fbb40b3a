/*
 * Writes the literal in one pass, copying unescaped stretches whole and breaking off only at a
 * byte that needs an escape.
 */
#include "text/json_string.h"

namespace tarno {
namespace {

// The unsigned type matters: as negative chars, the bytes of multi-byte characters would count as
// below 0x20.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_json_string(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + utf8.size() + 2);
  out += '"';
  size_t plain = 0;  // start of the run copied as it is
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (!needs_escape(c)) continue;
    // For a"b, this copies a, the switch adds the escaped quote, and the append after the loop
    // copies b.
    out.append(utf8, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(utf8, plain, utf8.size() - plain);
  out += '"';
}

}  // namespace tarno
