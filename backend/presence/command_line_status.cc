#include "presence/command_line_status.h"

#include <nlohmann/json.hpp>

namespace tarno {

std::string command_line_status(const std::string& status_json,
                                std::optional<std::uint64_t> reconnect_in_secs) {
  // Ordered, so the record's own fields keep their order and the new one
  // comes last.
  nlohmann::ordered_json status = nlohmann::ordered_json::parse(status_json, nullptr, false);
  if (!status.is_object()) return status_json;
  status["reconnect_in_secs"] =
      reconnect_in_secs ? nlohmann::ordered_json(*reconnect_in_secs) : nullptr;
  return status.dump();
}

}  // namespace tarno
