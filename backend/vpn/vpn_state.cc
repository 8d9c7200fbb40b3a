/*
 * Guards the core's record with a lock and turns it into the status the page reads. get_status
 * takes the lock, empties the record if an unwatched core has ended, then lets status_of copy out
 * what is left; status_json gives its text form.
 */
#include "vpn/vpn_state.h"

#include <exception>
#include <nlohmann/json.hpp>

namespace tarno {

std::string status_json(const VpnStatus& status) {
  // nlohmann's ordered_json keeps insertion order and dumps without spaces.
  nlohmann::ordered_json j;
  j["running"] = status.running;
  j["mode"] = status.mode ? nlohmann::ordered_json(*status.mode) : nullptr;
  j["uptime_secs"] = status.uptime_secs;
  if (status.unreachable_core) j["unreachable_core"] = *status.unreachable_core;
  if (status.early_end) j["early_end"] = *status.early_end;
  // The early end quotes the core's output, which may hold anything.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

VpnStatus status_of(const VpnState& state, MonotonicClock::time_point now) {
  std::uint64_t uptime_secs = 0;
  // A time at or before the start gives 0, as a negative count would wrap to a huge unsigned one.
  if (state.started_at && now > *state.started_at) {
    uptime_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - *state.started_at).count());
  }
  return VpnStatus{state.child.has_value(), state.mode, uptime_secs, state.unreachable_core,
                   state.early_end};
}

StateMutex::Guard::Guard(StateMutex& owner)
    : owner_(owner), lock_(owner.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {}

StateMutex::Guard::~Guard() {
  // The count at entry keeps an exception already in flight from poisoning; lock_ is released
  // after this body, so the flag is written under the mutex.
  if (std::uncaught_exceptions() > uncaught_at_entry_) owner_.poisoned_ = true;
}

bool StateMutex::poisoned() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return poisoned_;
}

Result<VpnStatus> get_status(StateMutex& state_mutex, StatusObserver* observer) {
  return state_mutex.with_state([&](VpnState& state) -> Result<VpnStatus> {
    const auto now = state_mutex.now();
    if (state.child && !state.end_watch && state.child->try_reap()) {
      // Read before clear(), which drops both.
      const std::optional<int> wait_status = state.child->wait_status();
      const std::string mode = state.mode.value_or("");
      state.clear();
      if (observer) observer->core_ended(mode, wait_status);
    }
    return status_of(state, now);
  });
}

}  // namespace tarno
