// The settings file and the autostart entry shared with what else touches
// them: a second panel writing at the same time, a dotfile manager's links,
// broken files one after another.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "keys/keys_file.h"
#include "settings/file_access.h"
#include "settings/settings_store.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

SettingsStore store_for(const fs::path& settings, const fs::path& autostart) {
  return SettingsStore(
      {settings, autostart, {}},
      AutostartEntry{
          "tarno VPN", "Start at login", "dev.tarno.gui", "/usr/bin/tarno-gui", false, {}},
      [](const std::string&) {});
}

// Two processes, each changing its own switch and its own keys file in the
// same folder 600 times: every change reads back as made (no process writes
// back a value it read before the other's change), and no write fails (no
// process removes the other's temporary file as a leftover).
TEST(SettingsSharing, TwoProcessesLoseNoChange) {
  TempDir dir;
  const testing::ScopedEnv state("XDG_STATE_HOME", dir.file("state"));
  const fs::path settings = dir.path() / "settings.json";
  constexpr int kChanges = 600;
  const std::array<const SwitchSetting*, 2> switches = {&kReconnectAutomatically, &kConnectAtStart};
  std::array<pid_t, 2> children{};
  for (int k = 0; k < 2; ++k) {
    children[k] = fork();
    ASSERT_GE(children[k], 0);
    if (children[k] != 0) continue;
    SettingsStore store = store_for(settings, dir.path() / "autostart.desktop");
    const std::string keys = dir.file("keys-" + std::to_string(k) + ".txt");
    int failures = 0;
    for (int i = 0; i < kChanges; ++i) {
      const bool value = i % 2 == 0;
      const auto set = store.set(switches[k]->key, value);
      if (!set || set.value()[std::string(switches[k]->key)] != value) ++failures;
      const std::string key = "tarno-" + std::to_string(i);
      if (!add_key(keys, key).ok() || !remove_key(keys, key).ok()) ++failures;
    }
    _exit(failures == 0 ? 0 : 1);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a change failed or read back wrong (status " << status << ")";
  }
  // The last change of each is in the file.
  SettingsStore store = store_for(settings, dir.path() / "autostart.desktop");
  EXPECT_FALSE(store.switch_on(kReconnectAutomatically));
  EXPECT_FALSE(store.switch_on(kConnectAtStart));
  EXPECT_EQ(read_file(dir.file("keys-0.txt")), "");
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string().back(), 'p') << "left behind: " << entry.path();
  }
}

// A settings file or autostart entry that is a link (a dotfile manager's)
// stays one: the file it leads to is what changes.
TEST(SettingsSharing, LinksStayAndTheirFilesChange) {
  TempDir dir;
  const fs::path dotfiles = dir.path() / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(dir.path() / "cfg/autostart");
  const fs::path settings = dir.path() / "cfg/settings.json";
  const fs::path autostart = dir.path() / "cfg/autostart/dev.tarno.gui.desktop";
  write_file((dotfiles / "settings.json").string(), "{\"startHidden\": false}\n");
  write_file((dotfiles / "autostart.desktop").string(), "");
  fs::create_symlink("../dotfiles/settings.json", settings);
  fs::create_symlink(dotfiles / "autostart.desktop", autostart);
  SettingsStore store = store_for(settings, autostart);

  ASSERT_TRUE(store.set("startHidden", true).ok());
  ASSERT_TRUE(store.set("startAtLogin", true).ok());
  EXPECT_TRUE(fs::is_symlink(settings));
  EXPECT_TRUE(fs::is_symlink(autostart));
  EXPECT_NE(read_file((dotfiles / "settings.json").string()).find("\"startHidden\":true"),
            std::string::npos);
  EXPECT_NE(
      read_file((dotfiles / "autostart.desktop").string()).find("Exec=/usr/bin/tarno-gui --hidden"),
      std::string::npos);
  EXPECT_EQ(store.read()["startAtLogin"], true);

  // Off: the link stays, its file turned off rather than removed.
  const auto off = store.set("startAtLogin", false);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(off.value()["startAtLogin"], false);
  EXPECT_TRUE(fs::is_symlink(autostart));
  EXPECT_NE(read_file((dotfiles / "autostart.desktop").string()).find("Hidden=true"),
            std::string::npos);
  // Nothing was left beside either link or in the dotfiles.
  EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator()), 2);
}

// Broken twice: the first broken file is not lost to the second; past the
// last kept name the oldest goes.
TEST(SettingsSharing, BrokenFilesOneAfterAnotherAreAllKept) {
  TempDir dir;
  const fs::path settings = dir.path() / "settings.json";
  SettingsStore store = store_for(settings, dir.path() / "autostart.desktop");
  std::vector<std::string> kept;
  for (int n = 1; n <= kKeptBrokenFiles + 1; ++n) {
    const std::string broken = "{\"rememberConnection\": tru" + std::to_string(n);
    write_file(settings.string(), broken);
    const auto changed = store.set("connectAtStart", true);
    ASSERT_TRUE(changed.ok()) << changed.error();
    kept.push_back(broken);
    const std::string aside = settings.string() + ".broken" +
                              (n == 1                  ? ""
                               : n <= kKeptBrokenFiles ? "." + std::to_string(n)
                                                       : "");
    const std::string note = changed.value()["notes"][0];
    if (n <= kKeptBrokenFiles) {
      EXPECT_NE(note.find("moved to " + aside + " "), std::string::npos) << note;
    }
  }
  // The first went when the sixth came; the others are all there.
  EXPECT_EQ(read_file(settings.string() + ".broken"), kept[kKeptBrokenFiles]);
  for (int n = 2; n <= kKeptBrokenFiles; ++n) {
    EXPECT_EQ(read_file(settings.string() + ".broken." + std::to_string(n)), kept[n - 1]);
  }
}

}  // namespace
}  // namespace tarno
