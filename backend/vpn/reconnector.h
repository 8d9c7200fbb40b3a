#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "base/result.h"
#include "vpn/reconnect_schedule.h"
#include "vpn/status_observer.h"
#include "vpn/vpn_state.h"

namespace tarno {

inline constexpr std::string_view kVpnReconnectEvent = "vpn-reconnect";

// What the desktop shows of a reconnection (the status icon, the
// notification). Called without the reconnector's lock, on the thread that
// reported the change; must return quickly and must not call the reconnector.
class ReconnectView {
 public:
  // The core that ended first in a drop: the one notification of that drop.
  struct DropNotice {
    std::string mode;
    std::optional<int> wait_status;  // none when unknown
  };

  virtual ~ReconnectView() = default;
  // A try is due at `due`; `notice` is set for the first end of a drop only.
  virtual void reconnect_waiting(MonotonicClock::time_point due,
                                 const std::optional<DropNotice>& notice) = 0;
  // No try is due any more (the core runs again, or the cycle was ended).
  virtual void reconnect_over() = 0;
};

// Starts the core again with the same command line when it ends by itself,
// on the back-off of ReconnectSchedule; a Disconnect, a Quit, a new start by
// the user or switching it off ends the cycle. A core started without a
// known command line (one taken over from another process) is not repeated. Sits between the VPN
// commands and the other views of the status: it is the commands' StatusObserver and passes every
// change on to `next`, except the end of a core it will start again, which goes to the view as a
// reconnection instead. The page hears "vpn-reconnect" with {"in_secs":N} when a try is due and
// {"in_secs":null} when none is any more.
//
// The clock, the timer and the start are injected, so the logic runs in
// tests without a main loop. Thread-safe; the timer's callback and the
// commands may come from different threads.
class Reconnector : public StatusObserver, public std::enable_shared_from_this<Reconnector> {
 public:
  // Starts the core with `args` in `mode`, telling `observer` (the reconnector
  // itself) as a start command does.
  using Restart = std::function<Result<void>(
      const std::string& mode, const std::vector<std::string>& args, StatusObserver* observer)>;
  struct Hooks {
    NowFn now;
    // Calls the callback once after the delay, replacing any armed call.
    std::function<void(MonotonicClock::duration, std::function<void()>)> arm;
    std::function<void()> disarm;
    Restart restart;
  };

  Reconnector(Hooks hooks, AppHandle events, StatusObserverHandle next,
              std::shared_ptr<ReconnectView> view);

  // Off by default; switching it off ends a waiting cycle.
  void set_enabled(bool enabled);
  bool enabled() const;
  // Quit: no more tries.
  void cancel();
  // {"in_secs":N} while a try is due, else {"in_secs":null}.
  std::string reconnect_json() const;

  // StatusObserver
  void core_started(std::string_view mode, std::span<const std::string> args) override;
  void core_stopped() override;
  void core_ended(std::string_view mode, std::optional<int> wait_status) override;

 private:
  void try_now();
  // Arms the timer for `wait` and tells the page and the view; lock not held.
  void announce_wait(ReconnectSchedule::Wait wait, MonotonicClock::time_point due,
                     std::optional<ReconnectView::DropNotice> notice);
  void announce_over();
  static std::string wait_json(std::optional<std::uint64_t> seconds);

  Hooks hooks_;
  AppHandle events_;
  StatusObserverHandle next_;
  std::shared_ptr<ReconnectView> view_;

  mutable std::mutex mutex_;
  bool enabled_ = false;             // guarded by mutex_
  ReconnectSchedule schedule_;       // guarded by mutex_
  std::optional<std::string> mode_;  // the last start's, guarded by mutex_
  std::vector<std::string> args_;    // the last start's, guarded by mutex_
  bool retrying_ = false;            // a try is starting, guarded by mutex_
};

}  // namespace tarno
