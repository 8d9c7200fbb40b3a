#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/limits.h"
#include "vpn/vpn_state.h"

namespace tarno {

// When to start a core again that ended by itself: after 1, 2, 4, ... s, at
// most 60 s apart, starting over at 1 s once a core has run 60 s; and when to
// give up: after 5 tries in a row that each ran less than 10 s (or could not
// start a core at all). Only the arithmetic over instants given by the
// caller, who owns the clock and the timer. Not thread-safe: one owner.
//
// A drop is the loss of a tunnel that was up: the end of a core the user
// started, or of one that had run long enough to reset the wait. The ends of
// the tries that follow belong to the same drop.
class ReconnectSchedule {
 public:
  static constexpr MonotonicClock::duration kFirstWait = limits::kReconnectFirstWait;
  static constexpr MonotonicClock::duration kLongestWait = limits::kReconnectLongestWait;
  // A core that ran this long counts as a tunnel that was up.
  static constexpr MonotonicClock::duration kSteadyRun = limits::kReconnectSteadyRun;
  // A try that ended sooner failed; this many failed tries in a row end the cycle.
  static constexpr MonotonicClock::duration kFailedTryRun = limits::kReconnectFailedTryRun;
  static constexpr int kMostFailedTries = limits::kReconnectMostFailedTries;

  struct Wait {
    MonotonicClock::duration wait;
    bool first_of_drop;  // the first end of this drop: tell the user once
  };

  // The user started a core at `at`: any cycle ends, the wait starts at 1 s.
  void user_started(MonotonicClock::time_point at);
  // A try of the cycle started a core at `at`.
  void retry_started(MonotonicClock::time_point at);
  // The core ended by itself at `at`: the wait until the next try, which is
  // now due; nothing when this was the last failed try the cycle allows, and
  // then no try is due (the cycle is over, as after cancel()).
  std::optional<Wait> ended(MonotonicClock::time_point at);
  // A try could not start a core at `at`: a failed try; as ended() otherwise.
  std::optional<Wait> try_failed(MonotonicClock::time_point at);
  // No cycle: Disconnect, Quit, a start by the user, reconnecting switched off.
  void cancel();

  // The instant of the next try, while one is due.
  std::optional<MonotonicClock::time_point> due() const { return due_; }
  // Whole seconds until the next try, rounded up ("Reconnecting in N s").
  std::optional<std::uint64_t> seconds_left(MonotonicClock::time_point now) const;

 private:
  MonotonicClock::duration next_wait_ = kFirstWait;
  std::optional<MonotonicClock::time_point> started_at_;  // the running core's start
  std::optional<MonotonicClock::time_point> due_;
  bool in_drop_ = false;
  bool running_try_ = false;  // the running core was started by a try
  int failed_tries_ = 0;      // in a row

  std::optional<Wait> next_wait(MonotonicClock::time_point at);
};

}  // namespace tarno
