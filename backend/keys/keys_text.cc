/*
 * Splits the bytes of a keys file into lines, which listing and removal both walk, and builds the
 * bytes to write back or append; trimmed text serves only for comparing.
 */
#include "keys/keys_text.h"

#include <optional>

#include "text/utf8.h"
#include "text/white_space.h"

namespace tarno {
namespace {

// The trimmed line, or nothing for bytes that are not UTF-8: such a line is
// never blank and equals no key.
std::optional<std::string_view> trimmed(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  return trim_white_space(line);
}

}  // namespace

// The views point into `text`, whose bytes must outlive them.
std::vector<std::string_view> split_key_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));  // a last line without its LF
      break;
    }
    size_t end = lf;
    // Without the bound, a LF as the very first byte would make this read before the text.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string> keys_in_text(std::string_view text) {
  std::vector<std::string> keys;
  for (std::string_view line : split_key_lines(text)) {
    const auto t = trimmed(line);
    if (t && t->empty()) continue;
    keys.emplace_back(line);
  }
  return keys;
}

std::string text_without_key(std::string_view text, std::string_view key) {
  const auto wanted = trimmed(key);
  std::string out;
  // One byte more for the LF a last line may lack: "a\nb" (3 bytes) becomes "a\nb\n" (4).
  out.reserve(text.size() + 1);
  for (std::string_view line : split_key_lines(text)) {
    // Two empty optionals compare equal: without the first test, a key that is not UTF-8 would
    // drop every such line.
    if (wanted && trimmed(line) == wanted) continue;
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

std::string text_to_append(std::string_view key, bool content_ends_mid_line) {
  std::string out;
  out.reserve(key.size() + 2);
  if (content_ends_mid_line) out.push_back('\n');
  out.append(key);
  out.push_back('\n');
  return out;
}

}  // namespace tarno
