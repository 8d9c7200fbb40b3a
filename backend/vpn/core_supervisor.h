#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/event_loop.h"
#include "base/event_sink.h"
#include "base/limits.h"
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
// emptied at once; the page hears the stopped "vpn-status" at once (no page
// waits for its poll to stop showing a tunnel that is gone) and the observer
// core_ended. One that ended within kSettled of its start leaves its reason
// in the status (VpnState::early_end), completed with its last error line
// once its readers are done, with one more "vpn-status".
//
// Loop thread only. Takes the state mutex in its own callbacks, never while
// a caller holds it (except watch(), which the caller calls with it held).
// Must outlive the record's end watch: one supervisor for the whole run, or
// one that lives until its stop has been answered (stop_vpn's blocking form).
class CoreSupervisor {
 public:
  using Done = std::function<void(Result<void>)>;
  static constexpr std::chrono::milliseconds kStopGrace = limits::kStopGrace;
  // A core that runs this long has come up: it is no early end, and its
  // connection is worth remembering (a reconnection's try that ran as long
  // did not fail either).
  static constexpr std::chrono::seconds kSettled = limits::kReconnectFailedTryRun;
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

  // Runs `settled` once the recorded core has run kSettled, or when a stop
  // ends it sooner; never when it ends by itself first (nor when nothing is
  // recorded). Without an end watch, at once.
  void when_settled(std::function<void()> settled);

 private:
  struct Stopping {
    LoopSourcePtr kill_timer;
    std::vector<Done> waiters;
  };

  // The early end whose last error line may still be on its way.
  struct LastWords {
    std::shared_ptr<LastErrorLine> line;
    std::weak_ptr<EventSink> output;
    std::uint64_t seconds = 0;
    std::optional<int> wait_status;
    int checks_left = 0;
    LoopSourcePtr timer;
  };

  void watch_end(VpnState& state);
  void on_core_end();
  // With the lock held, for a core that has ended: true while the word of
  // its parent keeper (with the exit status) is still awaited.
  bool awaiting_end_word(VpnState& state);
  void on_grace_over();
  void on_settled();
  // With the lock held: empties the record and tells of the stop.
  void finish_stop(VpnState& state);
  // With the lock held, the record not yet emptied: notes why a core that
  // ended by itself soon after its start ended.
  void note_early_end(VpnState& state, std::optional<int> wait_status);
  void check_last_words();

  StateMutex& state_;
  AppHandle app_;
  StatusObserverHandle observer_;
  EventLoop& loop_;
  bool watch_ends_;
  std::chrono::milliseconds grace_;
  std::optional<Stopping> stopping_;
  std::optional<LastWords> last_words_;
};

}  // namespace tarno
