/*
 * Walks call bodies and decoded arguments and hands each string value in them to wipe_secret.
 */
#include "bridge/wipe_call.h"

#include <string>
#include <variant>

#include "base/wipe_secret.h"

namespace tarno {

void wipe_strings(nlohmann::json& value) {
  if (value.is_string()) return wipe_secret(value.get_ref<std::string&>());
  if (value.is_structured()) {
    // The reference matters: a copy would be wiped and the original left.
    for (auto& member : value) wipe_strings(member);
  }
}

void wipe_strings(CallBody& body) {
  if (auto* json = std::get_if<nlohmann::json>(&body)) return wipe_strings(*json);
  wipe_secret(std::get<RawBytes>(body).bytes);
}

void wipe_strings(std::vector<ArgValue>& args) {
  for (ArgValue& arg : args) {
    // Booleans give null here and are skipped.
    if (auto* text = std::get_if<std::string>(&arg)) wipe_secret(*text);
  }
}

}  // namespace tarno
