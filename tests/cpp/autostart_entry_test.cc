/*
 * Checks the text of the autostart desktop entry and the paths that settings and autostart files
 * are read from. Quoting of the program path is compared with exact strings, then the whole entry
 * is given to desktop-file-validate if the machine has it. The path functions take the environment
 * as a lookup function, so these tests pass in their own variables and leave the process's
 * environment alone.
 */
#include "settings/autostart_entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "settings/config_paths.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

// Two layers of escaping add up: `$` becomes `\$` inside the quotes and then `\\$` in the file,
// while one backslash becomes two and then four. A percent sign is doubled because Exec uses it
// for field codes, but it does not call for quotes by itself.
TEST(DesktopExecArgument, QuotesAndEscapesWhatTheFormatReserves) {
  const struct {
    const char* argument;
    const char* written;
  } cases[] = {
      {"/usr/bin/tarno-gui", "/usr/bin/tarno-gui"},
      {"/opt/my apps/tarno-gui", "\"/opt/my apps/tarno-gui\""},
      // Exec quoting escapes " ` $ \ with a backslash; the value's own
      // escaping then doubles every backslash.
      {"/a$b\"c`d\\e", "\"/a\\\\$b\\\\\"c\\\\`d\\\\\\\\e\""},
      {"/100%/gui", "/100%%/gui"},
      {"/it's/gui", "\"/it's/gui\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.argument), c.written) << c.argument;
}

// desktop-file-validate, where installed, judges the whole entry.
TEST(AutostartEntryText, IsAValidDesktopEntryForAwkwardProgramPaths) {
  // Without the validator there is nothing to judge the entry, so the test is skipped, not passed.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "desktop-file-validate is not installed";
  testing::TempDir dir;
  // The second path puts a space, a dollar sign, double quotes and a percent sign together in one
  // entry.
  for (const char* program : {"/usr/bin/tarno-gui", "/opt/a b/$HOME/\"x\"/50%/tarno-gui"}) {
    for (bool hidden : {false, true}) {
      const std::string path = dir.file("dev.tarno.gui.desktop");
      // The stream is a temporary that closes at the end of this statement, so the text is on disk
      // before the validator reads it.
      std::ofstream(path) << autostart_entry_text({"tarno VPN",
                                                   "Start the tarno VPN panel at login",
                                                   "dev.tarno.gui",
                                                   program,
                                                   hidden,
                                                   {}});
      // Hints and warnings count as failures too.
      const std::string command =
          "out=$(desktop-file-validate '" + path + "' 2>&1) && [ -z \"$out\" ]";
      // The command exits with 0 only if the validator succeeds and prints nothing.
      EXPECT_EQ(std::system(command.c_str()), 0) << program << (hidden ? " --hidden" : "");
    }
  }
}

TEST(ConfigPaths, SystemAutostartFilesFollowXdgConfigDirs) {
  const struct {
    const char* dirs;
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, {"/etc/xdg/autostart/id.desktop"}},
      {"", {"/etc/xdg/autostart/id.desktop"}},
      {"/a:relative:/b/", {"/a/autostart/id.desktop", "/b/autostart/id.desktop"}},
  };
  for (const auto& c : cases) {
    // Unset and empty both mean /etc/xdg, and a relative directory in the list is skipped while
    // the order of the others is kept.
    const auto files = system_autostart_files(
        [&](const char* name) { return std::string(name) == "XDG_CONFIG_DIRS" ? c.dirs : nullptr; },
        "id");
    std::vector<std::string> got;
    // Normalising folds doubled slashes, so "/b/" in the list compares equal however the path was
    // joined.
    for (const auto& f : files) got.push_back(f.lexically_normal().string());
    EXPECT_EQ(got, c.expected) << (c.dirs ? c.dirs : "(unset)");
  }
}

TEST(ConfigPaths, FollowXdgConfigHomeThenHome) {
  const struct {
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg"},
      {"relative/cfg", "/home/u", "/home/u/.config"},  // a relative value is ignored
      {"", "/home/u", "/home/u/.config"},
      {nullptr, "/home/u", "/home/u/.config"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // With neither variable set the result is an empty path, not a guess such as "/.config".
    const auto home = config_home([&](const char* name) -> const char* {
      return std::string(name) == "XDG_CONFIG_HOME" ? c.xdg
             : std::string(name) == "HOME"          ? c.home
                                                    : nullptr;
    });
    EXPECT_EQ(home.string(), c.expected);
  }
  EXPECT_EQ(settings_file_path("/c", "dev.tarno.gui").string(), "/c/dev.tarno.gui/settings.json");
  EXPECT_EQ(autostart_file_path("/c", "dev.tarno.gui").string(),
            "/c/autostart/dev.tarno.gui.desktop");
}

}  // namespace
}  // namespace tarno
