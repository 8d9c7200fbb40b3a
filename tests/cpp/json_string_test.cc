/*
 * Checks the quoted JSON form of strings against exact text, then parses it back to the input.
 */
#include "text/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarno {
namespace {

TEST(JsonString, EscapesWhatJsonRequiresAndCopiesTheRest) {
  struct Case {
    std::string in, out;
  };
  // The explicit length 8 keeps "here", which a plain literal would lose at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("nul\0here", 8), R"("nul\u0000here")"},
      {"\x1B[31m\x1F", R"("\u001b[31m\u001f")"},
      {"\x7F \xE2\x80\xA8 \xE2\x82\xAC", "\"\x7F \xE2\x80\xA8 \xE2\x82\xAC\""},
  };
  for (const Case& c : cases) {
    // Text already present must survive the append; substr(1) drops it before parsing.
    std::string out = "[";
    append_json_string(out, c.in);
    EXPECT_EQ(out, "[" + c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(nlohmann::json::parse(out.substr(1)).get<std::string>(), c.in);
  }
}

}  // namespace
}  // namespace tarno
