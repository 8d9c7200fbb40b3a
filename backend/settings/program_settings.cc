#include "settings/program_settings.h"

#include <algorithm>

#include "base/limits.h"

namespace tarno {

bool SettingsDocument::switch_value(const SwitchSetting& setting) const {
  const auto member = object.find(setting.key);
  if (member == object.end() || !member->is_boolean()) return setting.default_value;
  return member->get<bool>();
}

void SettingsDocument::set_switch(std::string_view key, bool value) {
  object[std::string(key)] = value;
}

size_t json_nesting_depth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

ParsedSettings parse_settings(std::string_view text) {
  ParsedSettings parsed;
  // Checked before parsing: a deeply nested value costs time and memory out
  // of all proportion to its text when it is parsed, written and freed.
  if (json_nesting_depth(text) > limits::kSettingsDepth) {
    parsed.problem = "nested deeper than " + std::to_string(limits::kSettingsDepth) + " levels";
    return parsed;
  }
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
  return document.object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

const SwitchSetting* find_file_switch(std::string_view key) {
  for (const SwitchSetting& setting : kFileSwitches)
    if (setting.key == key) return &setting;
  return nullptr;
}

}  // namespace tarno
