#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/event_sink.h"

namespace tarno {

// The last line a core wrote to its standard error, without the "[ERR] "
// of its log line. Thread-safe.
class LastErrorLine {
 public:
  void set(std::string line);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> line_;  // guarded by mutex_
};

// Passes every event on to `next` unchanged and notes each "[ERR] " log line
// in `last`. Given to one core's readers alone, it goes once both have read
// their pipe to the end, so its expiry says that the core's last line is in.
// Thread-safe.
class ErrorLineSink : public EventSink {
 public:
  ErrorLineSink(AppHandle next, std::shared_ptr<LastErrorLine> last)
      : next_(std::move(next)), last_(std::move(last)) {}

  void emit(std::string_view event, std::string payload_json) override;
  void emit_each(std::string_view event, std::span<const std::string> payloads_json) override;

 private:
  // True when `payload_json` was an error line, now noted.
  bool note(std::string_view event, const std::string& payload_json);

  const AppHandle next_;
  const std::shared_ptr<LastErrorLine> last_;
};

}  // namespace tarno
