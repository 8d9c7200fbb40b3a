#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarno {

// One switch of the settings file: its key there (and on the bridge) and its
// value when the file does not hold it.
struct SwitchSetting {
  std::string_view key;
  bool default_value;
};

// At login, start with only the status icon (the autostart entry's --hidden).
inline constexpr SwitchSetting kStartHidden{"startHidden", false};

// Keep the Connect page's fields of the last successful start.
inline constexpr SwitchSetting kRememberConnection{"rememberConnection", true};
// Keep the client's auth key in the Secret Service.
inline constexpr SwitchSetting kRememberAuthKey{"rememberAuthKey", false};
// Start the core again when it ends by itself.
inline constexpr SwitchSetting kReconnectAutomatically{"reconnectAutomatically", false};
// Connect with the remembered connection when the program starts.
inline constexpr SwitchSetting kConnectAtStart{"connectAtStart", false};

// The member of the settings file holding the remembered connection.
inline constexpr std::string_view kConnectionKey = "connection";

// The switches kept in the settings file. A new switch is one more row here
// (and one on the Settings page); the file keeps keys it does not know.
inline constexpr std::array kFileSwitches = {
    kStartHidden, kRememberConnection, kRememberAuthKey, kReconnectAutomatically, kConnectAtStart,
};

// "Start at login" is not kept in the file: it is whether the autostart entry
// is there and enabled, so a hand edit shows as it is.
inline constexpr std::string_view kStartAtLogin = "startAtLogin";

// The member of the settings record holding notes for the Settings page.
inline constexpr std::string_view kNotes = "notes";

// The settings file's content: a JSON object, with the keys of other versions
// of the program kept as they were.
struct SettingsDocument {
  nlohmann::json object = nlohmann::json::object();

  // The switch's value, or its default when the file lacks it or holds
  // something other than true or false.
  bool switch_value(const SwitchSetting& setting) const;
  void set_switch(std::string_view key, bool value);
};

// How deeply the arrays and objects of JSON text nest (0 for a bare value).
// Counts brackets outside strings, so it answers for text that is no valid
// JSON too.
size_t json_nesting_depth(std::string_view text);

struct ParsedSettings {
  SettingsDocument document;
  // Set when the text was not a JSON object, or nested deeper than
  // limits::kSettingsDepth (the program itself writes two levels); the
  // document is then empty.
  std::optional<std::string> problem;
};

// Reads the file's text. Never fails: broken text gives the defaults and says
// why in `problem`.
ParsedSettings parse_settings(std::string_view text);

// The file's text: the document on one line, ending with a line feed.
std::string settings_text(const SettingsDocument& document);

// The switch of the file with this key, if there is one.
const SwitchSetting* find_file_switch(std::string_view key);

}  // namespace tarno
