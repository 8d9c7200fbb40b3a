/*
 * Notes the newest error line while passing events on to the next sink. Both ways in call note
 * before forwarding, so once the next sink has an event, its error line can already be read from
 * LastErrorLine. Lines are noted even when there is no next sink.
 */
#include "events/error_line_sink.h"

#include <nlohmann/json.hpp>

namespace tarno {
namespace {

constexpr std::string_view kErrorPrefix = "[ERR] ";

}  // namespace

void LastErrorLine::set(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  line_ = std::move(line);
}

std::optional<std::string> LastErrorLine::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return line_;
}

void ErrorLineSink::emit(std::string_view event, std::string payload_json) {
  note(event, payload_json);
  if (next_) next_->emit(event, std::move(payload_json));
}

void ErrorLineSink::emit_each(std::string_view event, std::span<const std::string> payloads_json) {
  // Only the last error line counts: look from the end.
  for (auto it = payloads_json.rbegin(); it != payloads_json.rend(); ++it) {
    if (note(event, *it)) break;
  }
  if (next_) next_->emit_each(event, payloads_json);
}

bool ErrorLineSink::note(std::string_view event, const std::string& payload_json) {
  // A log line's payload is a JSON string: '"' and then the line.
  if (event != kVpnLogEvent || payload_json.size() <= kErrorPrefix.size() ||
      payload_json.compare(1, kErrorPrefix.size(), kErrorPrefix) != 0)
    return false;
  // The prefix was compared in the raw text, so only error lines are parsed. Parsing undoes the
  // escapes, and malformed text yields a non-string instead of an exception.
  const auto line = nlohmann::json::parse(payload_json, nullptr, false);
  if (!line.is_string()) return false;
  last_->set(line.get_ref<const std::string&>().substr(kErrorPrefix.size()));
  return true;
}

}  // namespace tarno
