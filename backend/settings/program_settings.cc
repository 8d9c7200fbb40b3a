#include "settings/program_settings.h"

namespace tarno {

bool SettingsDocument::switch_value(const SwitchSetting& setting) const {
  const auto member = object.find(setting.key);
  if (member == object.end() || !member->is_boolean()) return setting.default_value;
  return member->get<bool>();
}

void SettingsDocument::set_switch(std::string_view key, bool value) {
  object[std::string(key)] = value;
}

ParsedSettings parse_settings(std::string_view text) {
  ParsedSettings parsed;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    parsed.problem = "not valid JSON";
  } else if (!value.is_object()) {
    parsed.problem = "not a JSON object";
  } else {
    parsed.document.object = std::move(value);
  }
  return parsed;
}

std::string settings_text(const SettingsDocument& document) {
  // Text that is not UTF-8 came from a hand edit; it is kept readable rather
  // than refused.
  return document.object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

const SwitchSetting* find_file_switch(std::string_view key) {
  for (const SwitchSetting& setting : kFileSwitches)
    if (setting.key == key) return &setting;
  return nullptr;
}

}  // namespace tarno
