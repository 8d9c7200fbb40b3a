#include "settings/settings_store.h"

#include <cerrno>

#include "settings/file_access.h"
#include "text/os_error.h"

namespace tarno {
namespace {

// Far beyond any settings file this program writes; a larger one is broken.
constexpr std::size_t kMaxSettingsFile = 1024 * 1024;

Error file_error(std::string_view verb, const std::filesystem::path& path, int err) {
  return Error{std::string(verb) + " " + path.string() + ": " + os_error_text(err)};
}

Error no_config_dir(std::string_view verb) {
  return Error{std::string(verb) +
               " settings: no configuration directory ($XDG_CONFIG_HOME and $HOME are unset)"};
}

}  // namespace

SettingsStore::SettingsStore(Paths paths, AutostartEntry entry, Warn warn)
    : paths_(std::move(paths)), entry_(std::move(entry)), warn_(std::move(warn)) {}

SettingsDocument SettingsStore::load_document() {
  if (paths_.settings_file.empty()) return {};
  std::string text;
  const int err = read_small_file(paths_.settings_file, kMaxSettingsFile, &text);
  std::string problem;
  if (err == ENOENT) return {};
  if (err != 0) {
    problem = os_error_text(err);
  } else {
    ParsedSettings parsed = parse_settings(text);
    if (!parsed.problem) return std::move(parsed.document);
    problem = *parsed.problem;
  }
  if (!warned_ && warn_) {
    warned_ = true;
    warn_("ignoring the settings file " + paths_.settings_file.string() + " (" + problem +
          "); using the defaults");
  }
  return {};
}

bool SettingsStore::autostart_enabled() {
  if (paths_.autostart_file.empty()) return false;
  std::string text;
  if (read_small_file(paths_.autostart_file, kMaxSettingsFile, &text) != 0) return false;
  return autostart_entry_enabled(text);
}

nlohmann::json SettingsStore::read() {
  nlohmann::json record = nlohmann::json::object();
  record[std::string(kStartAtLogin)] = autostart_enabled();
  const SettingsDocument document = load_document();
  for (const SwitchSetting& setting : kFileSwitches)
    record[std::string(setting.key)] = document.switch_value(setting);
  return record;
}

Result<void> SettingsStore::write_autostart(bool hidden) {
  if (paths_.autostart_file.empty()) return no_config_dir("Cannot write");
  AutostartEntry entry = entry_;
  entry.hidden = hidden;
  const int err = write_file_atomically(paths_.autostart_file, autostart_entry_text(entry));
  if (err != 0) return file_error("Cannot write", paths_.autostart_file, err);
  return {};
}

Result<void> SettingsStore::remove_autostart() {
  if (paths_.autostart_file.empty()) return {};
  const int err = remove_file(paths_.autostart_file);
  if (err != 0) return file_error("Cannot remove", paths_.autostart_file, err);
  return {};
}

Result<nlohmann::json> SettingsStore::set(std::string_view name, bool value) {
  if (name == kStartAtLogin) {
    const Result<void> done =
        value ? write_autostart(load_document().switch_value(kStartHidden)) : remove_autostart();
    if (!done) return Error{done.error()};
    return read();
  }
  const SwitchSetting* setting = find_file_switch(name);
  if (!setting) return Error{"Unknown setting " + std::string(name)};
  if (paths_.settings_file.empty()) return no_config_dir("Cannot write");

  const SettingsDocument old_document = load_document();
  SettingsDocument document = old_document;
  document.set_switch(setting->key, value);
  if (setting->key == kRememberConnection.key && !value)
    document.object.erase(std::string(kConnectionKey));
  const int err = write_file_atomically(paths_.settings_file, settings_text(document));
  if (err != 0) return file_error("Cannot write", paths_.settings_file, err);
  // An entry that starts the program follows "Start hidden" at once; when it
  // cannot, the setting goes back to what the entry still says.
  if (setting->key == kStartHidden.key && autostart_enabled()) {
    const Result<void> done = write_autostart(value);
    if (!done) {
      [[maybe_unused]] const int restored =
          write_file_atomically(paths_.settings_file, settings_text(old_document));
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
  if (paths_.settings_file.empty()) return no_config_dir("Cannot write");
  SettingsDocument document = load_document();
  if (!document.switch_value(kRememberConnection)) return {};
  document.object[std::string(kConnectionKey)] = remembered_json(connection);
  const int err = write_file_atomically(paths_.settings_file, settings_text(document));
  if (err != 0) return file_error("Cannot write", paths_.settings_file, err);
  return {};
}

}  // namespace tarno
