#include "settings/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/file_lock.h"
#include "files/locked_file.h"
#include "settings/file_access.h"
#include "text/os_error.h"

namespace tarno {
namespace {

// Far beyond any settings file this program writes; a larger one is broken.
constexpr std::size_t kMaxSettingsFile = 1024 * 1024;

Error file_error(std::string_view verb, const std::filesystem::path& path, int err) {
  return Error{std::string(verb) + " " + path.string() + ": " + unsettled_text(err)};
}

Error cannot_write(const std::filesystem::path& path, const std::string& why) {
  return Error{"Cannot write " + path.string() + ": " + why};
}

Error no_config_dir(std::string_view verb) {
  return Error{std::string(verb) +
               " settings: no configuration directory ($XDG_CONFIG_HOME and $HOME are unset)"};
}

}  // namespace

SettingsStore::SettingsStore(Paths paths, AutostartEntry entry, Warn warn)
    : paths_(std::move(paths)), entry_(std::move(entry)), warn_(std::move(warn)) {}

std::filesystem::path SettingsStore::broken_path() const {
  return next_aside_path(paths_.settings_file);
}

Result<UniqueFd> SettingsStore::lock_settings() const {
  if (paths_.settings_file.empty()) return no_config_dir("Cannot write");
  const std::filesystem::path folder = paths_.settings_file.parent_path();
  if (const int err = make_parents(folder)) {
    return file_error("Cannot write", paths_.settings_file, err);
  }
  // The program's own folder is the lock: no file of its own to leave behind.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return file_error("Cannot lock", folder, errno);
  if (const int err = lock_exclusively(fd.get())) return file_error("Cannot lock", folder, err);
  return fd;
}

SettingsStore::Loaded SettingsStore::load() {
  Loaded loaded;
  if (paths_.settings_file.empty()) return loaded;
  std::string text;
  const int err = read_small_file(paths_.settings_file, kMaxSettingsFile, &text);
  // ENOTDIR: a file where its directory should be; no settings file either.
  if (err == ENOENT || err == ENOTDIR) return loaded;
  if (err == EFBIG) {
    loaded.broken = "larger than " + std::to_string(kMaxSettingsFile) + " bytes";
  } else if (err != 0) {
    loaded.unreadable = err;
  } else {
    ParsedSettings parsed = parse_settings(text);
    if (!parsed.problem) {
      loaded.document = std::move(parsed.document);
      return loaded;
    }
    loaded.broken = *parsed.problem;
  }
  if (!warned_ && warn_) {
    warned_ = true;
    const std::string& path = paths_.settings_file.string();
    warn_(loaded.broken
              ? "the settings file " + path + " is broken (" + *loaded.broken +
                    "): using the defaults; the next change moves it to " + broken_path().string()
              : "cannot read the settings file " + path + " (" + unsettled_text(loaded.unreadable) +
                    "): using the defaults");
  }
  return loaded;
}

SettingsDocument SettingsStore::load_document() { return load().document; }

Result<SettingsDocument> SettingsStore::load_for_change() {
  if (paths_.settings_file.empty()) return no_config_dir("Cannot write");
  Loaded loaded = load();
  // Whatever it holds may still be worth something to its user.
  if (loaded.unreadable) return file_error("Cannot read", paths_.settings_file, loaded.unreadable);
  if (loaded.broken) {
    std::filesystem::path moved_to;
    if (const int err = move_aside_numbered(paths_.settings_file, &moved_to)) {
      return file_error("Cannot rename", paths_.settings_file, err);
    }
    moved_aside_note_ = "The settings file " + paths_.settings_file.string() + " was broken (" +
                        *loaded.broken + "); it was moved to " + moved_to.string() +
                        " and the defaults are in use.";
    // A file broken again later is told of again.
    warned_ = false;
  }
  return std::move(loaded.document);
}

Result<void> SettingsStore::write_document(const SettingsDocument& document) {
  const Result<void> written = write_own_file(paths_.settings_file, settings_text(document));
  if (!written) return cannot_write(paths_.settings_file, written.error());
  return {};
}

bool SettingsStore::autostart_enabled() {
  if (paths_.autostart_file.empty()) return false;
  std::string text;
  // The user's entry decides; without one, a system-wide entry of the name.
  int err = read_small_file(paths_.autostart_file, kMaxSettingsFile, &text);
  if (err != ENOENT) return err == 0 && autostart_entry_enabled(text);
  for (const std::filesystem::path& system : paths_.system_autostart_files) {
    err = read_small_file(system, kMaxSettingsFile, &text);
    if (err != ENOENT) return err == 0 && autostart_entry_enabled(text);
  }
  return false;
}

bool SettingsStore::system_autostart_exists() const {
  std::error_code ignored;
  for (const std::filesystem::path& system : paths_.system_autostart_files)
    if (std::filesystem::exists(system, ignored)) return true;
  return false;
}

nlohmann::json SettingsStore::read() {
  nlohmann::json record = nlohmann::json::object();
  const bool at_login = autostart_enabled();
  record[std::string(kStartAtLogin)] = at_login;
  const Loaded loaded = load();
  for (const SwitchSetting& setting : kFileSwitches)
    record[std::string(setting.key)] = loaded.document.switch_value(setting);
  nlohmann::json notes = nlohmann::json::array();
  if (loaded.broken) {
    notes.push_back("The settings file " + paths_.settings_file.string() + " is broken (" +
                    *loaded.broken +
                    "); the defaults are in use, and the next change moves it to " +
                    broken_path().string() + ".");
  } else if (loaded.unreadable) {
    notes.push_back("Cannot read " + paths_.settings_file.string() + ": " +
                    unsettled_text(loaded.unreadable) + "; the defaults are in use.");
  } else if (moved_aside_note_) {
    notes.push_back(*moved_aside_note_);
  }
  if (at_login && !entry_.note.empty()) notes.push_back(entry_.note);
  record[std::string(kNotes)] = std::move(notes);
  return record;
}

Result<void> SettingsStore::write_autostart(bool hidden) {
  if (paths_.autostart_file.empty()) return no_config_dir("Cannot write");
  AutostartEntry entry = entry_;
  entry.hidden = hidden;
  const Result<void> written = write_own_file(paths_.autostart_file, autostart_entry_text(entry));
  if (!written) return cannot_write(paths_.autostart_file, written.error());
  return {};
}

Result<void> SettingsStore::remove_autostart() {
  if (paths_.autostart_file.empty()) return {};
  // Without the user's entry a system-wide one would start the program: an
  // entry of the user's that says Hidden=true overrides it. A link (a
  // dotfile manager's) stays too, its file saying the same.
  struct stat st;
  const bool link = ::lstat(paths_.autostart_file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (link || system_autostart_exists()) {
    const Result<void> written =
        write_own_file(paths_.autostart_file, autostart_entry_text(entry_, /*disabled=*/true));
    if (!written) return cannot_write(paths_.autostart_file, written.error());
    return {};
  }
  const int err = remove_file(paths_.autostart_file);
  if (err != 0) return file_error("Cannot remove", paths_.autostart_file, err);
  return {};
}

Result<nlohmann::json> SettingsStore::set(std::string_view name, bool value) {
  // Another panel (one per start without a session bus) may change the
  // settings too: each change reads, changes and writes under the lock.
  const SwitchSetting* setting = find_file_switch(name);
  if (name != kStartAtLogin && !setting) return Error{"Unknown setting " + std::string(name)};
  Result<UniqueFd> lock = lock_settings();
  if (!lock) return Error{lock.error()};
  if (name == kStartAtLogin) {
    const Result<void> done =
        value ? write_autostart(load_document().switch_value(kStartHidden)) : remove_autostart();
    if (!done) return Error{done.error()};
    return read();
  }
  Result<SettingsDocument> old_document = load_for_change();
  if (!old_document) return Error{old_document.error()};
  SettingsDocument document = old_document.value();
  document.set_switch(setting->key, value);
  if (setting->key == kRememberConnection.key && !value)
    document.object.erase(std::string(kConnectionKey));
  if (Result<void> written = write_document(document); !written) return Error{written.error()};
  // An entry that starts the program follows "Start hidden" at once; when it
  // cannot, the setting goes back to what the entry still says.
  if (setting->key == kStartHidden.key && autostart_enabled()) {
    const Result<void> done = write_autostart(value);
    if (!done) {
      // The entry's error is the one to report; the file was just written,
      // so writing its old content again fails only as rarely.
      [[maybe_unused]] const Result<void> restored = write_document(old_document.value());
      return Error{done.error()};
    }
  }
  return read();
}

bool SettingsStore::switch_on(const SwitchSetting& setting) {
  return load_document().switch_value(setting);
}

std::optional<RememberedConnection> SettingsStore::remembered() {
  const SettingsDocument document = load_document();
  if (!document.switch_value(kRememberConnection)) return std::nullopt;
  const auto member = document.object.find(kConnectionKey);
  if (member == document.object.end()) return std::nullopt;
  return remembered_from_json(*member);
}

Result<void> SettingsStore::remember(const RememberedConnection& connection) {
  Result<UniqueFd> lock = lock_settings();
  if (!lock) return Error{lock.error()};
  Result<SettingsDocument> document = load_for_change();
  if (!document) return Error{document.error()};
  if (!document.value().switch_value(kRememberConnection)) return {};
  document.value().object[std::string(kConnectionKey)] = remembered_json(connection);
  return write_document(document.value());
}

}  // namespace tarno
