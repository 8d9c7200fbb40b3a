#include "keys/keys_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarno {
namespace {

// The file commands only pass valid UTF-8, but the text functions take any
// bytes (they are fuzzed directly): a line that is not UTF-8 is a key that
// nothing matches, and a key that is not UTF-8 matches no line.
TEST(KeysText, BytesThatAreNotUtf8NeitherBlankNorMatching) {
  struct Case {
    std::string text, key, listed_joined, after_remove;
  };
  const Case cases[] = {
      {"\xFF\n \n", "k", "\xFF|", "\xFF\n \n"},
      {"\xFF\nk\n", "\xFF", "\xFF|k|", "\xFF\nk\n"},
      {"k\n \xF0\n", " \xF0", "k| \xF0|", "k\n \xF0\n"},
      {" \n\xE2\x80\n", " ", "\xE2\x80|", "\xE2\x80\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    std::string joined;
    for (const std::string& key : keys_in_text(c.text)) joined += key + "|";
    EXPECT_EQ(joined, c.listed_joined);
    EXPECT_EQ(text_without_key(c.text, c.key), c.after_remove);
  }
}

}  // namespace
}  // namespace tarno
