// The autostart entry as the desktop reads it at login: loaded by GLib's
// desktop-entry code (which checks the program before it expands "%%") and
// launched, for program paths holding what the format makes hard.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "settings/autostart_entry.h"
#include "test_deadline.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr const char* kName = "tarno-gui-launch-test";

// Waits up to 20 s (scaled) for `path` to hold something.
std::string wait_for_content(const std::string& path) {
  const auto deadline =
      std::chrono::steady_clock::now() + testing::scaled(std::chrono::seconds(20));
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_file(path);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

TEST(AutostartEntryLaunch, StartsTheProgramForEveryPath) {
  testing::TempDir dir;
  const std::string bin = dir.file("bin");
  fs::create_directory(bin);
  const testing::ScopedEnv path_env("PATH", bin + ":/usr/bin:/bin");
  const struct {
    const char* name;
    std::string directory;  // where the program lies
    bool by_name;           // the entry names the program, to be found on PATH
  } cases[] = {
      {"plain", "plain", false},
      {"space", "with space", false},
      {"quotes", "it's \"quoted\"", false},
      {"dollar", "$HOME", false},
      {"backquote", "back`tick`", false},
      {"backslash", "back\\slash", false},
      {"tab", "a\tb", false},
      {"percent", "100%", true},
      {"not UTF-8", "\xff\xfe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path where = dir.path() / c.directory;
    fs::create_directories(where);
    const std::string program = (where / kName).string();
    const std::string marker = dir.file(std::string("started-") + std::to_string(&c - cases));
    // Writes its arguments, so a lost or split one shows.
    write_file(program, "#!/bin/sh\necho \"$#:$*\" > '" + marker + "'\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    fs::remove(fs::path(bin) / kName);
    fs::create_symlink(program, fs::path(bin) / kName);

    const AutostartEntry entry =
        autostart_entry_for("tarno VPN", "Start at login", "dev.tarno.gui", program, kName);
    EXPECT_EQ(entry.program, c.by_name ? std::string(kName) : program);
    EXPECT_EQ(entry.note.empty(), !c.by_name);
    for (const bool hidden : {false, true}) {
      AutostartEntry written = entry;
      written.hidden = hidden;
      const std::string text = autostart_entry_text(written);
      g_autoptr(GKeyFile) file = g_key_file_new();
      g_autoptr(GError) error = nullptr;
      ASSERT_TRUE(
          g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, &error))
          << error->message;
      g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_keyfile(file);
      ASSERT_NE(info, nullptr) << "GLib does not load:\n" << text;
      fs::remove(marker);
      ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << error->message;
      EXPECT_EQ(wait_for_content(marker), hidden ? "1:--hidden\n" : "0:\n") << text;
    }
  }
}

// GLib's verdict on an entry, as a session decides which entries to start:
// a valid application entry, not hidden, not turned off.
bool glib_starts(const std::string& text) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    return false;
  }
  g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_keyfile(file);
  if (!info || g_desktop_app_info_get_is_hidden(info)) return false;
  constexpr const char* kEnabled = "X-GNOME-Autostart-enabled";
  return !g_desktop_app_info_has_key(info, kEnabled) ||
         g_desktop_app_info_get_boolean(info, kEnabled);
}

// "Start at login" shows what the desktop will do: each entry read by the
// program and by GLib's desktop-entry code, side by side.
TEST(AutostartEntryReading, AgreesWithTheDesktop) {
  const std::string head = "[Desktop Entry]\nType=Application\nName=t\nExec=/bin/true\n";
  const struct {
    std::string text;
    bool starts;
  } cases[] = {
      {head, true},
      {head + "Hidden=true\n", false},
      {head + "Hidden=1\n", false},
      {head + "Hidden=0\n", true},
      {head + "Hidden=true\nHidden=false\n", true},  // the later one counts
      {head + "Hidden=false\nHidden=true\n", false},
      {head + "Hidden=yes\n", true},  // no boolean: not hidden
      {head + "X-GNOME-Autostart-enabled=false\n", false},
      {head + "X-GNOME-Autostart-enabled=0\n", false},
      {head + "X-GNOME-Autostart-enabled=true\n", true},
      {head + "this line is not a key\n", false},
      {"# made by hand\n\n" + head, true},
      {head + "[Desktop Action Other]\nHidden=true\n", true},
      {"[Desktop Entry]\nType=Link\nName=t\nURL=file:///\n", false},
      {"[Other Group]\nType=Application\nExec=/bin/true\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(autostart_entry_enabled(c.text), c.starts);
    EXPECT_EQ(glib_starts(c.text), c.starts);
  }
}

}  // namespace
}  // namespace tarno
