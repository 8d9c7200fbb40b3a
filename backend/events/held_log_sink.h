#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/event_sink.h"
#include "base/limits.h"

namespace tarno {

// Holds "vpn-log" events back until the page listens for them, then passes
// everything on: for lines that come before the page is there, such as a
// taken-over core's kept lines, the output of a core connected at start, or
// anything while the window has not been shown yet. At most the newest
// `max_lines` are held. Other events pass at once. Thread-safe; events keep
// their order.
class HeldLogSink : public EventSink {
 public:
  explicit HeldLogSink(AppHandle next, size_t max_lines = limits::kLogLines)
      : next_(std::move(next)), max_lines_(max_lines) {}

  void emit(std::string_view event, std::string payload_json) override;
  void emit_each(std::string_view event, std::span<const std::string> payloads_json) override;

  // Sends what is held, and from now on everything as it comes.
  void release();

 private:
  void hold_locked(std::string payload);

  const AppHandle next_;
  const size_t max_lines_;
  std::mutex mutex_;
  bool released_ = false;         // guarded by mutex_
  std::deque<std::string> held_;  // guarded by mutex_
};

}  // namespace tarno
