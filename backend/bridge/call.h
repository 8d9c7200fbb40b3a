#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace tarno {

// A call's argument body: a JSON value, or raw bytes sent instead of one.
struct RawBytes {
  std::string bytes;
};
using CallBody = std::variant<nlohmann::json, RawBytes>;

// One reply: `json` is the serialised success value or failure value.
struct Reply {
  bool ok = true;
  std::string json;

  static Reply success(std::string json_value) { return {true, std::move(json_value)}; }
  // Never throws: bytes that are not UTF-8 are sent as U+FFFD.
  static Reply failure(const std::string& text) {
    return {false,
            nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }

  // A failure's text as the page shows it.
  std::string failure_text() const {
    const auto why = nlohmann::json::parse(json, nullptr, false);
    return why.is_string() ? why.get<std::string>() : json;
  }
};

}  // namespace tarno
