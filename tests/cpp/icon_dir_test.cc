/*
 * Checks where the tray icon folder is found from the program's path: each test lays out picture
 * files under a fresh temporary directory, then compares the lookup's answer with the expected
 * folder or with none.
 */
#include "presence/icon_dir.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_fixtures.h"

namespace tarno {
namespace {

namespace fs = std::filesystem;

class TrayIconDir : public ::testing::Test {
 protected:
  // A file at `relative` under the temporary directory, with its folders.
  fs::path touch(const fs::path& relative) {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "png";
    return path;
  }
  void both_pictures_in(const fs::path& relative_dir) {
    touch(relative_dir / "tarno-gui-connected.png");
    touch(relative_dir / "tarno-gui-disconnected.png");
  }
  // No test creates this file, so the lookup must work from the path alone.
  fs::path program() const { return dir_.path() / "bin" / "tarno-gui"; }

  testing::TempDir dir_;
};

TEST_F(TrayIconDir, BesideTheProgramInABuildTree) {
  both_pictures_in("bin/tray-icons");
  both_pictures_in("share/tarno-gui/tray-icons");  // the build tree's own wins
  EXPECT_EQ(find_tray_icon_dir(program()), dir_.path() / "bin" / "tray-icons");
}

TEST_F(TrayIconDir, InstalledUnderShare) {
  both_pictures_in("share/tarno-gui/tray-icons");
  EXPECT_EQ(find_tray_icon_dir(program()), dir_.path() / "share" / "tarno-gui" / "tray-icons");
}

TEST_F(TrayIconDir, NoneWithoutBothPictures) {
  // One picture in each folder: halves from two places must not add up to a set.
  touch("bin/tray-icons/tarno-gui-connected.png");
  touch("share/tarno-gui/tray-icons/tarno-gui-disconnected.png");
  // A folder bearing the missing picture's name, so a check for mere existence would wrongly
  // accept share.
  fs::create_directories(dir_.path() / "share/tarno-gui/tray-icons/tarno-gui-connected.png");
  EXPECT_EQ(find_tray_icon_dir(program()), std::nullopt);
}

}  // namespace
}  // namespace tarno
