#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "settings/autostart_entry.h"
#include "settings/program_settings.h"
#include "settings/remembered_connection.h"

namespace tarno {

// The program's own settings as the Settings page sees them: the switches of
// the settings file, and "Start at login", which is the autostart entry. Each
// read goes to the files, so what the page shows is what is on disk, also
// after a hand edit. Not thread-safe: the commands use it on the main thread.
class SettingsStore {
 public:
  struct Paths {
    std::filesystem::path settings_file;   // empty: no configuration directory
    std::filesystem::path autostart_file;  // empty likewise
  };
  // Tells the user about a settings file that cannot be used; at most once.
  using Warn = std::function<void(const std::string& line)>;

  // `entry` is the autostart entry to write, with `hidden` filled in from the
  // settings at each write.
  SettingsStore(Paths paths, AutostartEntry entry, Warn warn);

  // {"startAtLogin": bool, then each file switch: bool}. Never fails: a
  // missing or broken settings file gives the defaults.
  nlohmann::json read();

  // Changes one setting and answers with read()'s record. Fails with
  // "Unknown setting {name}" or with the file that could not be written,
  // "Cannot write {path}: …" / "Cannot remove {path}: …", and then changes
  // nothing.
  // Switching "Remember the connection" off also forgets the connection.
  Result<nlohmann::json> set(std::string_view name, bool value);

  // One switch of the settings file, as read() gives it.
  bool switch_on(const SwitchSetting& setting);

  // The remembered connection, when "Remember the connection" is on and one
  // was kept.
  std::optional<RememberedConnection> remembered();
  // Keeps `connection` when "Remember the connection" is on; else nothing.
  Result<void> remember(const RememberedConnection& connection);

 private:
  SettingsDocument load_document();
  bool autostart_enabled();
  Result<void> write_autostart(bool hidden);
  Result<void> remove_autostart();

  Paths paths_;
  AutostartEntry entry_;
  Warn warn_;
  bool warned_ = false;
};

}  // namespace tarno
