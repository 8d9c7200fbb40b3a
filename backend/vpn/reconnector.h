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
  // The connection failed and nothing will try it again: `text` says why
  // ("Reconnection stopped after 5 failed tries: exit status 1: ..."). No try is due.
  // `notify_when_shown`: worth a notification also while the window shows.
  virtual void connection_failed(const std::string& text, bool notify_when_shown) = 0;
};

// "Reconnection stopped after 5 failed tries: {why}".
std::string reconnect_stopped_text(const std::string& why);

// Starts the core again with the same command line when it ends by itself,
// on the back-off of ReconnectSchedule; a Disconnect, a Quit, a new start by
// the user or switching it off ends the cycle. The command line holds the
// auth key: it is wiped when replaced, at a Disconnect (which forgets it) and
// when the reconnector goes. A core started without a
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
  // itself) as a start command does, and hands `done` the outcome, perhaps
  // later (a keeper may be slow to run), on the timer's thread; the caller
  // does not wait for it.
  using Restart =
      std::function<void(const std::string& mode, const std::vector<std::string>& args,
                         StatusObserver* observer, std::function<void(Result<void>)> done)>;
  struct Hooks {
    NowFn now;
    // Calls the callback once after the delay, replacing any armed call.
    std::function<void(MonotonicClock::duration, std::function<void()>)> arm;
    std::function<void()> disarm;
    Restart restart;
    // Hands its callback the last line that the core which has just ended
    // wrote to standard error, once that output has been read, or nothing;
    // may call it later, on the timer's thread. None: the exit status alone
    // says why.
    std::function<void(std::function<void(std::optional<std::string>)>)> last_error_line;
  };

  Reconnector(Hooks hooks, AppHandle events, StatusObserverHandle next,
              std::shared_ptr<ReconnectView> view);
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;
  ~Reconnector() override;

  // Off by default; switching it off ends a waiting cycle.
  void set_enabled(bool enabled);
  bool enabled() const;
  // Quit: no more tries.
  void cancel();
  // A start the user did not ask for just now failed ("Connect at start
  // failed: ..."): kept and told like a reconnection that gave up; the view
  // notifies only when the window is hidden.
  void report_failure(const std::string& text);
  // {"in_secs":N or null,"failure":text or null}, as "vpn-reconnect" says it.
  std::string reconnect_json() const;
  // Whole seconds until the next try, rounded up, while one is due.
  std::optional<std::uint64_t> reconnect_in_secs() const;

  // StatusObserver
  void core_started(std::string_view mode, std::span<const std::string> args) override;
  void core_stopped() override;
  void core_ended(std::string_view mode, std::optional<int> wait_status) override;

 private:
  void try_now();
  // The outcome of the start try_now() asked for.
  void try_done(const Result<void>& started);
  // Arms the timer for `wait` and tells the page and the view; lock not held.
  void announce_wait(ReconnectSchedule::Wait wait, MonotonicClock::time_point due,
                     std::optional<ReconnectView::DropNotice> notice);
  void announce_over();
  // The cycle `cycle` gave up for `why`, unless something ended it since.
  void give_up(std::uint64_t cycle, const std::string& why);
  // After the core's end that made the cycle `cycle` give up.
  void give_up_after_end(std::uint64_t cycle, std::optional<int> wait_status);
  void fail(std::optional<std::uint64_t> cycle, const std::string& text, bool notify_when_shown);
  static std::string event_json(std::optional<std::uint64_t> seconds,
                                const std::optional<std::string>& failure);

  Hooks hooks_;
  AppHandle events_;
  StatusObserverHandle next_;
  std::shared_ptr<ReconnectView> view_;

  mutable std::mutex mutex_;
  bool enabled_ = false;                // guarded by mutex_
  ReconnectSchedule schedule_;          // guarded by mutex_
  std::optional<std::string> mode_;     // the last start's, guarded by mutex_
  std::vector<std::string> args_;       // the last start's, guarded by mutex_
  bool retrying_ = false;               // a try is starting, guarded by mutex_
  std::optional<std::string> failure_;  // until the next start or Disconnect, guarded by mutex_
  // Counts the ends of cycles, so a late give-up of an old one is dropped;
  // guarded by mutex_.
  std::uint64_t cycle_ = 0;
};

}  // namespace tarno
