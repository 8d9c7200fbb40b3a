/*
 * Works out the waits between tries to start a core again, and when to stop trying. A start stores
 * its instant; ended() or try_failed() then settles the failure count and hands over to
 * next_wait(), which clears that start, sets the due instant and doubles the stored wait. cancel()
 * puts every field back.
 */
#include "vpn/reconnect_schedule.h"

#include <algorithm>

namespace tarno {

void ReconnectSchedule::user_started(MonotonicClock::time_point at) {
  cancel();
  started_at_ = at;
}

void ReconnectSchedule::retry_started(MonotonicClock::time_point at) {
  due_.reset();
  started_at_ = at;
  running_try_ = true;
}

std::optional<ReconnectSchedule::Wait> ReconnectSchedule::ended(MonotonicClock::time_point at) {
  const std::optional<MonotonicClock::duration> ran =
      started_at_ ? std::optional(at - *started_at_) : std::nullopt;
  if (ran && *ran >= kSteadyRun) {
    next_wait_ = kFirstWait;
    in_drop_ = false;
  }
  // Only the end of a try counts, so after a user's start the waits are 1, 2, 4, 8 and 16 s when
  // each try ends early, and the fifth such end gives up.
  if (running_try_) failed_tries_ = ran && *ran >= kFailedTryRun ? 0 : failed_tries_ + 1;
  return next_wait(at);
}

std::optional<ReconnectSchedule::Wait> ReconnectSchedule::try_failed(
    MonotonicClock::time_point at) {
  ++failed_tries_;
  return next_wait(at);
}

std::optional<ReconnectSchedule::Wait> ReconnectSchedule::next_wait(MonotonicClock::time_point at) {
  started_at_.reset();
  running_try_ = false;
  if (failed_tries_ >= kMostFailedTries) {
    cancel();
    return std::nullopt;
  }
  const Wait wait{next_wait_, !in_drop_};
  in_drop_ = true;
  next_wait_ = std::min(next_wait_ * 2, kLongestWait);
  due_ = at + wait.wait;
  return wait;
}

void ReconnectSchedule::cancel() {
  next_wait_ = kFirstWait;
  started_at_.reset();
  due_.reset();
  in_drop_ = false;
  running_try_ = false;
  failed_tries_ = 0;
}

std::optional<std::uint64_t> ReconnectSchedule::seconds_left(MonotonicClock::time_point now) const {
  if (!due_) return std::nullopt;
  if (now >= *due_) return 0;
  const auto left = std::chrono::ceil<std::chrono::seconds>(*due_ - now);
  return static_cast<std::uint64_t>(left.count());
}

}  // namespace tarno
