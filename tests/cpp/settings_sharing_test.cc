// The settings file and the autostart entry shared with what else touches
// them: a second panel writing at the same time, a dotfile manager's links,
// broken files one after another.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "files/rewrite_journal.h"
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

// What the settings file or the autostart entry is besides its content
// stays as it was after a change: a second hard link still shares it, the
// inode flags chattr set are still there, and a file bind-mounted over it
// (which no rename may replace) is written all the same. Where a rename
// would lose any of that the file is rewritten in place, its old content in
// the journal meanwhile.
TEST(SettingsSharing, AChangeKeepsWhatTheFileIs) {
  struct Case {
    const char* name;
    // Prepares the file at its path (existing, with some content); returns
    // why the case cannot run here, or nothing.
    std::function<std::string(const TempDir&, const fs::path&)> prepare;
    // What must hold afterwards; the changed content was checked already.
    std::function<void(const TempDir&, const fs::path&, const std::string&)> check;
  };
  const auto other = [](const TempDir& dir) { return dir.file("other-link"); };
  constexpr int kFlags = FS_NODUMP_FL | FS_NOATIME_FL;
  const auto flags_of = [](const fs::path& path) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    return ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 ? flags : -1;
  };
  const Case cases[] = {
      {"a second hard link",
       [&](const TempDir& dir, const fs::path& path) {
         return link(path.c_str(), other(dir).c_str()) == 0 ? "" : "cannot link";
       },
       [&](const TempDir& dir, const fs::path& path, const std::string& text) {
         EXPECT_EQ(fs::hard_link_count(path), 2u);
         EXPECT_EQ(read_file(other(dir)), text);
       }},
      {"inode flags",
       [&](const TempDir&, const fs::path& path) {
         const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
         int flags = 0;
         if (ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return "no inode flags here";
         flags |= kFlags;
         return ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0 ? "" : "cannot set d and A here";
       },
       [&](const TempDir&, const fs::path& path, const std::string&) {
         EXPECT_EQ(flags_of(path) & kFlags, kFlags);
       }},
  };
  const std::string hidden = R"({"startHidden":true})"
                             "\n";
  for (const Case& c : cases) {
    for (const bool autostart : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (autostart ? ", the autostart entry" : ", the settings"));
      TempDir dir;
      const testing::ScopedEnv state("XDG_STATE_HOME", dir.file("state"));
      const fs::path settings = dir.path() / "settings.json";
      const fs::path entry = dir.path() / "autostart.desktop";
      const fs::path path = autostart ? entry : settings;
      write_file(settings.string(), "{}\n");
      write_file(entry.string(), "[Desktop Entry]\nType=Application\nHidden=true\n");
      if (const std::string skip = c.prepare(dir, path); !skip.empty()) GTEST_SKIP() << skip;
      SettingsStore store = store_for(settings, entry);
      const auto changed = store.set(autostart ? "startAtLogin" : "startHidden", true);
      ASSERT_TRUE(changed.ok()) << changed.error();
      const std::string text = read_file(path.string());
      if (autostart) {
        EXPECT_NE(text.find("X-GNOME-Autostart-enabled=true"), std::string::npos) << text;
      } else {
        EXPECT_EQ(text, hidden);
      }
      c.check(dir, path, text);
      EXPECT_FALSE(fs::exists(rewrite_journal_folder()) && !fs::is_empty(rewrite_journal_folder()))
          << "a copy was left in the journal";
    }
  }
}

// A settings file or autostart entry mounted over by another file cannot be
// renamed over (EBUSY): the change goes in place, into the mounted file.
TEST(SettingsSharing, AFileMountedOverTheSettingsIsWrittenInPlace) {
  TempDir dir;
  const testing::ScopedEnv state("XDG_STATE_HOME", dir.file("state"));
  const fs::path settings = dir.path() / "settings.json";
  const fs::path entry = dir.path() / "autostart.desktop";
  const std::string got = testing::in_child([&] {
    const std::string settings_source = dir.file("settings-source");
    const std::string entry_source = dir.file("entry-source");
    write_file(settings_source, "{}\n");
    write_file(entry_source, "");
    write_file(settings.string(), "");
    write_file(entry.string(), "");
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(settings_source.c_str(), settings.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(entry_source.c_str(), entry.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("skip: cannot bind-mount a file here");
    }
    SettingsStore store = store_for(settings, entry);
    const auto hidden = store.set("startHidden", true);
    const auto at_login = store.set("startAtLogin", true);
    return (hidden ? std::string("ok") : hidden.error()) + "|" +
           (at_login ? std::string("ok") : at_login.error()) + "|" + read_file(settings_source) +
           "|" + (read_file(entry_source).find("--hidden") != std::string::npos ? "entry" : "none");
  });
  if (got.rfind("skip:", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, "ok|ok|{\"startHidden\":true}\n|entry");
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
