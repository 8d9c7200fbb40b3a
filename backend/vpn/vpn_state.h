#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/event_loop.h"
#include "base/result.h"
#include "events/error_line_sink.h"
#include "keeper/core_claim.h"
#include "keeper/keeper_launch.h"
#include "process/core_process.h"
#include "vpn/status_observer.h"

namespace tarno {

using MonotonicClock = std::chrono::steady_clock;
// Injected so tests can move time without sleeping.
using NowFn = std::function<MonotonicClock::time_point()>;

// The one record of the core process: `child`, `mode` and `started_at` all
// present or all absent. `child` is the core, our child or adopted.
struct VpnState {
  std::optional<CoreProcess> child;
  std::optional<std::string> mode;
  std::optional<MonotonicClock::time_point> started_at;
  // The watch that notices the core's end on the command loop, when one
  // watches it (see CoreSupervisor); it goes with the record.
  LoopSourcePtr end_watch;
  // The keeper started for the core (none when it could not be started):
  // once this goes, the keeper reads the core's output. With copies of the
  // core's read ends, for a new keeper when this one dies, and the watch
  // that notices that.
  KeeperLink keeper;
  // The keeper's link reports the core's end, with the exit status when
  // the keeper started the core and is its parent (see core_keeping.h).
  bool keeper_is_parent = false;
  // A wait for that report once the core has ended; it goes with the record.
  LoopSourcePtr end_word_timer;
  UniqueFd keeper_stdout;
  UniqueFd keeper_stderr;
  LoopSourcePtr keeper_watch;
  // A core is being started outside the lock (its keeper's answer is
  // awaited): no second start meanwhile. Not part of the record.
  bool starting = false;
  // This user's claim to a core (see core_claim.h), held from a start until
  // the record goes, so no other panel starts one beside it.
  UniqueFd core_claim;
  // The first look for a core that a keeper holds has not ended: a start
  // now might add a second core beside it, so it is refused.
  bool searching = false;
  // A live core of this user that a keeper holds and did not hand over (the
  // full text saying so): while it stands no core is started beside it. Not
  // part of the record: it outlives clear().
  std::optional<std::string> unreachable_core;
  // Why the last core ended, when it ended by itself soon after its start
  // (see CoreSupervisor): shown until the next start. Outlives clear() too.
  std::optional<std::string> early_end;
  // The core's last error line, noted by the sink its readers hold; that
  // sink expires once both have read to the end. None for an adopted core.
  std::shared_ptr<LastErrorLine> error_line;
  std::weak_ptr<EventSink> output;
  // Run once the core has run a while, or when a stop ends it sooner (see
  // CoreSupervisor::when_settled); dropped when it ends by itself first.
  std::function<void()> when_settled;
  LoopSourcePtr settle_timer;

  // Fills the record in one step (the caller checked that it was empty).
  void record(CoreProcess core, std::string new_mode, MonotonicClock::time_point start) {
    child = std::move(core);
    mode = std::move(new_mode);
    started_at = start;
    early_end.reset();
  }

  void clear() {
    // This panel has the end of a core that has ended: its keeper need not
    // keep it for the next panel, and the claim ends for its holders too.
    const bool ended = child && child->ended();
    if (ended && keeper.valid()) keeper.say_end_taken();
    end_watch.reset();  // before the pidfd it watches closes
    end_word_timer.reset();
    keeper_watch.reset();
    keeper_is_parent = false;
    child.reset();
    keeper = KeeperLink();
    keeper_stdout.reset();
    keeper_stderr.reset();
    mode.reset();
    started_at.reset();
    if (ended) {
      end_claim(core_claim);
    } else {
      core_claim.reset();  // the core's keeper keeps its copy
    }
    error_line.reset();
    output.reset();
    when_settled = nullptr;
    settle_timer.reset();
  }
};

// The page's view of VpnState.
struct VpnStatus {
  bool running = false;
  std::optional<std::string> mode;
  std::uint64_t uptime_secs = 0;
  std::optional<std::string> unreachable_core{};  // see VpnState
  std::optional<std::string> early_end{};         // see VpnState
};

// The status of `state` at `now`: uptime in whole seconds, the fraction dropped.
VpnStatus status_of(const VpnState& state, MonotonicClock::time_point now);

// {"running":...,"mode":...,"uptime_secs":...}, members in this order, no
// spaces; then "unreachable_core":"..." and "early_end":"..." only while
// there is one.
std::string status_json(const VpnStatus& status);

inline constexpr const char* kPoisonedLockError = "poisoned lock: another task failed inside";

// The state mutex. Once an exception unwinds through a held lock the mutex is
// poisoned for the rest of the run and every later lock() fails.
class StateMutex {
 public:
  class Guard {
   public:
    Guard(Guard&&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    VpnState& state() { return owner_.state_; }

   private:
    friend class StateMutex;
    explicit Guard(StateMutex& owner);
    StateMutex& owner_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_at_entry_;
  };

  explicit StateMutex(NowFn now = MonotonicClock::now) : now_(std::move(now)) {}

  // Calls `f(VpnState&)` under the lock. Fails with the poisoned-lock text
  // (and runs nothing) when the mutex is poisoned.
  template <typename F>
  auto with_state(F&& f) -> decltype(f(std::declval<VpnState&>())) {
    Guard guard(*this);
    if (poisoned_) return Error{kPoisonedLockError};
    return f(guard.state());
  }

  MonotonicClock::time_point now() const { return now_(); }
  bool poisoned() const;

  // How cores are kept once the panel is gone; none: they are not. Set once
  // at start-up, before any command runs.
  void set_keeping(std::optional<KeeperSettings> settings) { keeping_ = std::move(settings); }
  const std::optional<KeeperSettings>& keeping() const { return keeping_; }
  // The loop on which keepers are watched (a dead one is replaced); none:
  // they are not. Set once by the shell before any command runs.
  void set_keeper_loop(EventLoop* loop) { keeper_loop_ = loop; }
  EventLoop* keeper_loop() const { return keeper_loop_; }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  VpnState state_;         // guarded by mutex_
  NowFn now_;
  std::optional<KeeperSettings> keeping_;  // written before the commands run
  EventLoop* keeper_loop_ = nullptr;       // the same
};

// Status of the state as it stands, noticing (and clearing, with no event for
// the page) a core that ended by itself; `observer`, when given, is told of
// that end. A core with an end watch is left to that watch, which notices the
// end on the loop.
Result<VpnStatus> get_status(StateMutex& state, StatusObserver* observer = nullptr);

}  // namespace tarno
