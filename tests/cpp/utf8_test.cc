#include "text/utf8.h"

#include <gtest/gtest.h>

#include <optional>

namespace tarno {
namespace {

struct ValidityCase {
  std::string bytes;
  bool valid;
};

const ValidityCase kValidityCases[] = {
    {"", true},
    {"plain ascii", true},
    {"\xC3\xA9t\xC3\xA9", true},  // é
    {"\xE2\x82\xAC", true},       // €
    {"\xF0\x9F\x98\x80", true},   // U+1F600
    {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
    {"\xC0\xAF", false},          // overlong '/'
    {"\xE0\x80\xAF", false},      // overlong, 3 bytes
    {"\xF0\x80\x80\xAF", false},  // overlong, 4 bytes
    {"\xED\xA0\x80", false},      // surrogate U+D800
    {"\xF4\x90\x80\x80", false},  // U+110000
    {"\xF5\x80\x80\x80", false},
    {"\x80", false},        // lone continuation
    {"\xC3", false},        // truncated
    {"ok\xE2\x82", false},  // truncated at end
    {"\xFF", false},
    {"a long ascii run then \xE2\x82\xAC and more ascii after it", true},
    {"a long ascii run then \xE2\x82 and more ascii after it", false},
};

TEST(Utf8, StrictValidation) {
  for (const auto& c : kValidityCases)
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, ValidatorAgreesWhereverTheBytesAreSplit) {
  for (const auto& c : kValidityCases) {
    for (size_t a = 0; a <= c.bytes.size(); ++a) {
      for (size_t b = a; b <= c.bytes.size(); ++b) {
        Utf8Validator v;
        v.feed(std::string_view(c.bytes).substr(0, a));
        v.feed(std::string_view(c.bytes).substr(a, b - a));
        v.feed(std::string_view(c.bytes).substr(b));
        EXPECT_EQ(v.valid(), c.valid)
            << testing::PrintToString(c.bytes) << " split at " << a << ", " << b;
      }
    }
  }
}

TEST(Utf8, LossyDecodeReplacesMaximalSubparts) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"key", "key"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xE2\x82", fffd},  // one truncated sequence, one mark
      {"\xE2\x82x", fffd + "x"},
      {"\xF0\x9F\x98", fffd},
      {"\xC0\xAF", fffd + fffd},             // C0 is never a lead byte
      {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate: each byte
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
}

// The cut never splits a character nor a replacement, and says what it covers.
TEST(Utf8, LossyPrefixStopsOnAWholeCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    size_t max;
    std::string text;
    size_t consumed, ill_formed, replacements;
  };
  const Case cases[] = {
      {"abc", 10, "abc", 3, 0, 0},
      {"abcdef", 4, "abcd", 4, 0, 0},
      {"ab\xE2\x82\xAC", 4, "ab", 2, 0, 0},  // the euro sign does not fit
      {"ab\xFF"
       "cd",
       5, "ab" + fffd, 3, 1, 1},  // nor the c after the mark
      {"ab\xFF"
       "cd",
       4, "ab", 2, 0, 0},  // the mark needs three bytes
      {"\xE2\x82x\xC0\xAF", 20, fffd + "x" + fffd + fffd, 5, 4, 3},
      {"", 3, "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const LossyPrefix got = decode_utf8_lossy_prefix(c.in, c.max);
    EXPECT_EQ(got.text, c.text) << testing::PrintToString(c.in) << " in " << c.max;
    EXPECT_EQ(got.consumed, c.consumed) << testing::PrintToString(c.in) << " in " << c.max;
    EXPECT_EQ(got.ill_formed, c.ill_formed) << testing::PrintToString(c.in) << " in " << c.max;
    EXPECT_EQ(got.replacements, c.replacements) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, DecodeAtGivesCodePointOrIllFormedLength) {
  struct Case {
    std::string bytes;
    size_t at;
    std::optional<char32_t> code_point;
    size_t length;
  };
  const Case cases[] = {
      {"a", 0, U'a', 1},
      {"x\xC2\xA0", 1, 0xA0, 2},
      {"\xE3\x80\x80", 0, 0x3000, 3},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
      {"\xC0\xA0", 0, std::nullopt, 1},      // overlong: C0 never starts a sequence
      {"\xE0\x80\xA0", 0, std::nullopt, 1},  // overlong: E0 needs A0..BF next
      {"\xE3\x80", 0, std::nullopt, 2},      // truncated: both bytes, one mark
      {"\xE3\x80\x80\x80", 3, std::nullopt, 1},
      {"\xED\xA0\x80", 0, std::nullopt, 1},  // surrogate
  };
  for (const auto& c : cases) {
    const Utf8Char got = decode_utf8_at(c.bytes, c.at);
    EXPECT_EQ(got.code_point, c.code_point) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace tarno
