/*
 * Turns each status callback into a Change appended to one list under a mutex, so a test can
 * compare the whole ordered history with the one it expects.
 */
#pragma once

// A StatusObserver that records what it is told, from any thread.

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vpn/status_observer.h"

namespace tarno::testing {

struct Change {
  std::string kind;  // "started", "stopped" or "ended"
  std::string mode;
  // Only an ended change sets this; the others keep 0, so an expected value can leave it out.
  int wait_status = 0;  // -1: unknown
  bool operator==(const Change&) const = default;
  friend void PrintTo(const Change& c, std::ostream* os) {
    *os << c.kind << "(" << c.mode << ", " << c.wait_status << ")";
  }
};

class RecordingObserver : public StatusObserver {
 public:
  void core_started(std::string_view mode) override { record({"started", std::string(mode)}); }
  void core_stopped() override { record({"stopped", ""}); }
  void core_ended(std::string_view mode, std::optional<int> wait_status) override {
    record({"ended", std::string(mode), wait_status.value_or(-1)});
  }
  // Returns a copy taken under the lock, so callbacks that arrive later do not alter what the
  // caller is examining.
  std::vector<Change> changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }

 private:
  void record(Change c) {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back(std::move(c));
  }
  mutable std::mutex mutex_;
  std::vector<Change> changes_;
};

}  // namespace tarno::testing
