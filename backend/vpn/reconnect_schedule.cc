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
}

ReconnectSchedule::Wait ReconnectSchedule::ended(MonotonicClock::time_point at) {
  if (started_at_ && at - *started_at_ >= kSteadyRun) {
    next_wait_ = kFirstWait;
    in_drop_ = false;
  }
  started_at_.reset();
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
}

std::optional<std::uint64_t> ReconnectSchedule::seconds_left(MonotonicClock::time_point now) const {
  if (!due_) return std::nullopt;
  if (now >= *due_) return 0;
  const auto left = std::chrono::ceil<std::chrono::seconds>(*due_ - now);
  return static_cast<std::uint64_t>(left.count());
}

}  // namespace tarno
