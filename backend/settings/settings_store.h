#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "settings/autostart_entry.h"
#include "settings/program_settings.h"
#include "settings/remembered_connection.h"

namespace tarno {

// The program's own settings as the Settings page sees them: the switches of
// the settings file, and "Start at login", which is the autostart entry. Each
// read goes to the files, so what the page shows is what is on disk, also
// after a hand edit.
//
// A settings file that cannot be used is told of once on standard error and
// by a note in read()'s record. A broken one (no JSON object, nested too
// deeply, too large) gives the defaults and is moved aside to
// "settings.json.broken" (then ".broken.2" and on, the last few kept) before
// anything new is written; one that cannot be
// read for another reason (no permission, an I/O error) is never written
// over: a change fails with "Cannot read {path}: …".
//
// Not thread-safe: the commands use it on one thread at a time (their
// background queue).
class SettingsStore {
 public:
  struct Paths {
    std::filesystem::path settings_file;   // empty: no configuration directory
    std::filesystem::path autostart_file;  // empty likewise
    // System-wide entries of the same name, which the user's entry overrides.
    std::vector<std::filesystem::path> system_autostart_files;
  };
  // Tells the user about a settings file that cannot be used; at most once.
  using Warn = std::function<void(const std::string& line)>;

  // `entry` is the autostart entry to write, with `hidden` filled in from the
  // settings at each write.
  SettingsStore(Paths paths, AutostartEntry entry, Warn warn);

  // {"startAtLogin": bool, then each file switch: bool, "notes": [text]}.
  // Never fails: a missing or broken settings file gives the defaults. The
  // notes say what the user should know about the files (a broken settings
  // file); usually there are none.
  nlohmann::json read();

  // Changes one setting and answers with read()'s record. Fails with
  // "Unknown setting {name}" or with the file that could not be written,
  // "Cannot write {path}: …" / "Cannot remove {path}: …" / "Cannot read
  // {path}: …", and then changes nothing.
  // Switching "Remember the connection" off also forgets the connection.
  Result<nlohmann::json> set(std::string_view name, bool value);

  // One switch of the settings file, as read() gives it.
  bool switch_on(const SwitchSetting& setting);

  // The remembered connection, when "Remember the connection" is on and one
  // was kept.
  std::optional<RememberedConnection> remembered();
  // Keeps `connection` when "Remember the connection" is on; else nothing.
  // Fails as set() does.
  Result<void> remember(const RememberedConnection& connection);

 private:
  // The settings file as found: its document (the defaults unless it was
  // fine), and why it cannot be used.
  struct Loaded {
    SettingsDocument document;
    std::optional<std::string> broken;  // what is wrong with its content
    int unreadable = 0;                 // the errno of a failed read
  };
  Loaded load();
  SettingsDocument load_document();
  // The document to change, after moving a broken file aside; an error for a
  // file that cannot be read.
  Result<SettingsDocument> load_for_change();
  Result<void> write_document(const SettingsDocument& document);
  std::filesystem::path broken_path() const;
  // Changes of the settings, also by other processes, take this lock (an
  // flock on the settings file's folder) around their read and write.
  Result<UniqueFd> lock_settings() const;
  bool autostart_enabled();
  bool system_autostart_exists() const;
  Result<void> write_autostart(bool hidden);
  Result<void> remove_autostart();

  Paths paths_;
  AutostartEntry entry_;
  Warn warn_;
  bool warned_ = false;
  std::optional<std::string> moved_aside_note_;  // once a broken file was moved aside
};

}  // namespace tarno
