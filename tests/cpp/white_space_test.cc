#include "text/white_space.h"

#include <gtest/gtest.h>

namespace tarno {
namespace {

TEST(WhiteSpace, TrimUsesUnicodeProperty) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  key  ", "key"},
      {"\t\n\v\f\r key \r\n", "key"},
      {"\xC2\x85key\xC2\xA0", "key"},          // U+0085, U+00A0
      {"\xE1\x9A\x80key\xE2\x80\x8A", "key"},  // U+1680, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9key\xE2\x80\xAF\xE2\x81\x9F", "key"},
      {"\xE3\x80\x80key\xE3\x80\x80", "key"},  // U+3000
      {"\xE2\x80\x8Bkey", "\xE2\x80\x8Bkey"},  // U+200B is not white space
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      // Stray or truncated bytes are never white space, and never read past the end.
      {" \xE3\x80", "\xE3\x80"},
      {"\x80 key \xE3", "\x80 key \xE3"},
      {"\xFF\xE3\x80\x80", "\xFF"},
      // A stray continuation byte after white space is kept, and so is the
      // white space before it.
      {"key\xE3\x80\x80\x80", "key\xE3\x80\x80\x80"},
      {"\xE3\x80\x80\x80key", "\x80key"},
      {"\xFF\x87\n\xAA", "\xFF\x87\n\xAA"},  // found by utf8_fuzzer in the old trimming
      // Overlong forms of a space are not a space.
      {"key\xC0\xA0", "key\xC0\xA0"},
      {"\xE0\x80\xA0key", "\xE0\x80\xA0key"},
      {"key\xF0\x80\x80\xA0", "key\xF0\x80\x80\xA0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
  EXPECT_TRUE(is_blank(" \xE2\x80\x80\t"));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
}

}  // namespace
}  // namespace tarno
