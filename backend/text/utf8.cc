/*
 * Decodes UTF-8 strictly, one character at a time, and builds validation and lenient conversion on
 * that single decoder. Callers advance by the returned length, whether the bytes were well-formed
 * or not. The validator also uses the decoder's `incomplete` flag to tell a character cut off by
 * the end of a piece, which it carries over, from a real error, which is final.
 */
#include "text/utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarno {

// The first byte is read without a bounds check, so `at` must be inside `s`.
Utf8Char decode_utf8_at(std::string_view s, size_t at) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[at + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t code_point;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    code_point = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    code_point = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    code_point = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // no overlongs
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // 80 to C1 and F5 to FF cannot start a character, so one byte is skipped.
    return {std::nullopt, 1};
  }
  for (size_t k = 1; k < need; ++k) {
    if (at + k >= s.size()) return {std::nullopt, k, true};
    const unsigned char b = byte(k);
    const bool in_range = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    // The offending byte is not counted: E2 28 gives length 1, and decoding resumes at 28.
    if (!in_range) return {std::nullopt, k};
    // Each further byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (b & 0x3Fu);
  }
  return {code_point, need};
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Fast path over ASCII, the common case for log lines.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8_at(bytes, i);
    if (!c.code_point) return false;
    i += c.length;
  }
  return true;
}

namespace {

// Bytes below 0x80 from `at` on, eight at a time: log lines are mostly ASCII.
size_t skip_ascii(std::string_view bytes, size_t at) {
  // `at` must not exceed the size, or this subtraction would wrap.
  while (bytes.size() - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, 8);
    // A set top bit in some byte means non-ASCII; the loop below then finds which one.
    if (word & 0x8080808080808080ULL) break;
    at += 8;
  }
  while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80) ++at;
  return at;
}

}  // namespace

void Utf8Validator::feed(std::string_view bytes) {
  if (bad_) return;
  if (!carry_.empty()) {
    // Finish the character the last piece cut short.
    const size_t had = carry_.size();
    // Four bytes are enough for the longest character. With E2 carried and 82 AC 41 arriving, the
    // carry decodes to length 3, so 3 - 1 = 2 bytes are dropped from the new piece.
    carry_.append(bytes.substr(0, std::min(bytes.size(), size_t{4} - had)));
    const Utf8Char c = decode_utf8_at(carry_, 0);
    if (!c.code_point) {
      if (!c.incomplete) bad_ = true;
      return;  // still short: all of `bytes` is in the carry now
    }
    bytes.remove_prefix(c.length - had);
    carry_.clear();
  }
  size_t i = skip_ascii(bytes, 0);
  while (i < bytes.size()) {
    const Utf8Char c = decode_utf8_at(bytes, i);
    if (!c.code_point) {
      if (c.incomplete)
        carry_.assign(bytes.substr(i));
      else
        bad_ = true;
      return;
    }
    i = skip_ascii(bytes, i + c.length);
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Char c = decode_utf8_at(bytes, i);
    if (c.code_point) {
      out.append(bytes.substr(i, c.length));
    } else {
      // U+FFFD takes three bytes, so the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    }
    i += c.length;
  }
  return out;
}

LossyPrefix decode_utf8_lossy_prefix(std::string_view bytes, std::size_t max_text_bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  LossyPrefix out;
  while (out.consumed < bytes.size()) {
    const Utf8Char c = decode_utf8_at(bytes, out.consumed);
    const std::size_t size = c.code_point ? c.length : kReplacement.size();
    // Testing before appending keeps a character from being split: with a limit of 4, "ab"
    // followed by a three-byte character stops at 2 bytes consumed.
    if (out.text.size() + size > max_text_bytes) break;
    if (c.code_point) {
      out.text.append(bytes.substr(out.consumed, c.length));
    } else {
      out.text.append(kReplacement);
      // A two-byte ill-formed part adds 2 here but only 1 to the replacements.
      out.ill_formed += c.length;
      ++out.replacements;
    }
    out.consumed += c.length;
  }
  return out;
}

}  // namespace tarno
