#include "text/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/command_table.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

using nlohmann::json;
using testing::TempDir;

TEST(OsError, MessageThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
}

TEST(OsError, MessageNotInUtf8IsDecodedLeniently) {
  // "Opération non permise" in ISO 8859-1.
  EXPECT_EQ(format_os_error("Op\xE9ration non permise", 1),
            "Op\xEF\xBF\xBDration non permise (os error 1)");
  EXPECT_EQ(format_os_error("\xC3\xA9", 5), "\xC3\xA9 (os error 5)");
}

// The system's texts follow the locale's character set. In one that is not
// UTF-8 a failure must still reach the page as its error text, with U+FFFD in
// place of what is not UTF-8, never as an internal error.
TEST(OsError, TextInAnotherCharacterSetStillMakesTheReply) {
  TempDir dir;
  const std::string locale = "ru_RU.KOI8-R";
  const std::string make = "localedef -i ru_RU -f KOI8-R " + dir.file(locale) + " >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    GTEST_SKIP() << "cannot build the " << locale << " locale (packages locales, libc-l10n)";
  }
  const std::string missing = dir.file("missing.txt");
  const std::string got = testing::in_child([&] {
    ::setenv("LOCPATH", dir.path().c_str(), 1);
    if (std::setlocale(LC_ALL, locale.c_str()) == nullptr) return std::string("no locale");
    StateMutex state;
    const CommandContext context{nullptr, state};
    const Reply r = dispatch(context, "list_keys", json{{"keysFile", missing}});
    return std::string(r.ok ? "ok " : "failed ") + r.json;
  });
  ASSERT_TRUE(got.starts_with("failed ")) << got;
  const std::string text = json::parse(got.substr(7)).get<std::string>();
  EXPECT_TRUE(text.starts_with("Cannot read " + missing + ": ")) << text;
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  if (text == "Cannot read " + missing + ": No such file or directory (os error 2)") {
    GTEST_SKIP() << "no translation of the system's texts (package libc-l10n)";
  }
  EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarno
