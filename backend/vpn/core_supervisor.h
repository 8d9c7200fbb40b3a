#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/event_loop.h"
#include "base/event_sink.h"
#include "base/result.h"
#include "vpn/status_observer.h"
#include "vpn/vpn_state.h"

namespace tarno {

// Watches the recorded core and stops it, on the loop that runs the
// commands, without ever blocking it.
//
// Stop: SIGTERM through the core's pidfd, then SIGKILL if it has not ended
// after `grace`; once it has ended it is reaped, the record is emptied, the
// stopped "vpn-status" is sent and every stop waiting for it is answered. A
// stop asked for meanwhile waits for the same end. A core that may not be
// signalled fails the stop at once with the stop failure text; the record
// stays as it was and nothing waits.
//
// Watch (when `watch_ends`): the record's pidfd is watched from the moment
// it is recorded, so a core that ends by itself is reaped and the record
// emptied at once; the observer hears core_ended and the page nothing (it
// learns by polling get_status).
//
// Loop thread only. Takes the state mutex in its own callbacks, never while
// a caller holds it (except watch(), which the caller calls with it held).
// Must outlive the record's end watch: one supervisor for the whole run, or
// one that lives until its stop has been answered (stop_vpn's blocking form).
class CoreSupervisor {
 public:
  using Done = std::function<void(Result<void>)>;
  static constexpr std::chrono::milliseconds kStopGrace{3000};
  // How long a core's end waits for its keeper's word with the exit status.
  static constexpr std::chrono::milliseconds kEndWordWait{2000};

  CoreSupervisor(StateMutex& state, AppHandle app, StatusObserverHandle observer, EventLoop& loop,
                 bool watch_ends = true, std::chrono::milliseconds grace = kStopGrace);
  CoreSupervisor(const CoreSupervisor&) = delete;
  CoreSupervisor& operator=(const CoreSupervisor&) = delete;

  // With the state mutex held, right after a core was recorded in `state`:
  // starts watching for its end (nothing when not `watch_ends`).
  void watch(VpnState& state);

  // stop_vpn. `done` runs once: at once when nothing runs (after announcing
  // the stopped status), when the core cannot be signalled or the lock is
  // poisoned; else once the core has ended.
  void stop(Done done);

  // Whether a stop is waiting for the core to end.
  bool stopping() const { return stopping_.has_value(); }

 private:
  struct Stopping {
    LoopSourcePtr kill_timer;
    std::vector<Done> waiters;
  };

  void watch_end(VpnState& state);
  void on_core_end();
  // With the lock held, for a core that has ended: true while the word of
  // its parent keeper (with the exit status) is still awaited.
  bool awaiting_end_word(VpnState& state);
  void on_grace_over();
  // With the lock held: empties the record and tells of the stop.
  void finish_stop(VpnState& state);

  StateMutex& state_;
  AppHandle app_;
  StatusObserverHandle observer_;
  EventLoop& loop_;
  bool watch_ends_;
  std::chrono::milliseconds grace_;
  std::optional<Stopping> stopping_;
};

}  // namespace tarno
