/*
 * Checks a call's body against a command's argument rules and extracts the typed values. The rules
 * are walked in order and the first one not met ends the call with an error naming the command and
 * key, so a caller gets either a value for every rule or none. Values carry no keys: the one at
 * index i belongs to rules[i].
 */
#include "bridge/arg_decoder.h"

#include "bridge/bridge_errors.h"

namespace tarno {
namespace {

std::string json_type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers, unsigned and floats share one name, so 1, -1 and 1.5 are all reported as
      // "number".
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "binary";
  }
}

Error arg_error(std::string_view command, std::string_view key, const std::string& detail) {
  return Error{invalid_args(command, key, detail)};
}

}  // namespace

Result<std::vector<ArgValue>> decode_args(std::string_view command,
                                          const std::vector<ArgRule>& rules, const CallBody& body) {
  std::vector<ArgValue> values;
  values.reserve(rules.size());
  for (const ArgRule& rule : rules) {
    // Tested per rule, so a command without rules accepts a bytes payload too.
    if (std::holds_alternative<RawBytes>(body)) {
      return arg_error(command, rule.key,
                       "command " + std::string(command) + " expected a value for key " +
                           std::string(rule.key) + " but the IPC call used a bytes payload");
    }
    const auto& json = std::get<nlohmann::json>(body);
    // A body that is not an object counts as lacking the key. Keys no rule asks for are ignored.
    const auto member = json.is_object() ? json.find(rule.key) : json.end();
    if (!json.is_object() || member == json.end()) {
      return arg_error(
          command, rule.key,
          "command " + std::string(command) + " missing required key " + std::string(rule.key));
    }
    // Nothing is converted: the string "true" for a boolean rule gives "found string, expected a
    // boolean". A key present with null also ends up here as a type error, not as a missing key.
    if (rule.type == ArgType::kString && member->is_string()) {
      values.emplace_back(member->get<std::string>());
    } else if (rule.type == ArgType::kBoolean && member->is_boolean()) {
      values.emplace_back(member->get<bool>());
    } else {
      const char* expected = rule.type == ArgType::kString ? "a string" : "a boolean";
      return arg_error(command, rule.key,
                       "invalid type: found " + json_type_name(*member) + ", expected " + expected);
    }
  }
  return values;
}

}  // namespace tarno
