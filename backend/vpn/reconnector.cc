/*
 * Turns the reported starts, stops and ends of a core into timed restarts. An unexpected end asks
 * the schedule for a wait and arms the timer; the timer runs try_now(), whose start comes back
 * through core_started() and whose outcome comes back through try_done(). What to announce is
 * noted under mutex_, but the timer, the restart, the events and the views are called after it is
 * released, because a restart calls back into this object.
 */
#include "vpn/reconnector.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/wipe_secret.h"
#include "vpn/end_reason.h"

namespace tarno {

std::string reconnect_stopped_text(const std::string& why) {
  return "Reconnection stopped after " + std::to_string(ReconnectSchedule::kMostFailedTries) +
         " failed tries: " + why;
}

Reconnector::Reconnector(Hooks hooks, AppHandle events, StatusObserverHandle next,
                         std::shared_ptr<ReconnectView> view)
    : hooks_(std::move(hooks)),
      events_(std::move(events)),
      next_(std::move(next)),
      view_(std::move(view)) {}

Reconnector::~Reconnector() { wipe_secrets(args_); }

void Reconnector::set_enabled(bool enabled) {
  bool was_waiting = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enabled;
    if (enabled) return;
    // Read before cancel() clears the due instant, since the page and the view are told only if a
    // try was pending.
    was_waiting = schedule_.due().has_value();
    schedule_.cancel();
    // A give-up may still be waiting for the core's last error line; the new number makes fail()
    // drop it when it arrives.
    ++cycle_;
  }
  if (was_waiting) announce_over();
}

bool Reconnector::enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

void Reconnector::cancel() {
  bool was_waiting = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was_waiting = schedule_.due().has_value();
    schedule_.cancel();
    ++cycle_;
  }
  if (was_waiting) announce_over();
}

void Reconnector::report_failure(const std::string& text) { fail(std::nullopt, text, false); }

std::string Reconnector::reconnect_json() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return event_json(schedule_.seconds_left(hooks_.now()), failure_);
}

std::optional<std::uint64_t> Reconnector::reconnect_in_secs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return schedule_.seconds_left(hooks_.now());
}

void Reconnector::core_started(std::string_view mode, std::span<const std::string> args) {
  bool was_waiting = false;
  bool had_failure = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was_waiting = schedule_.due().has_value();
    // try_now() sets this flag and try_done() clears it, so a start reported in between keeps the
    // back-off, the failed-try count and the stored command line.
    if (retrying_) {
      schedule_.retry_started(hooks_.now());
    } else {
      // A start by the user: its command line is the one to repeat from now
      // on, and a failure told of before is over.
      schedule_.user_started(hooks_.now());
      ++cycle_;
      had_failure = failure_.has_value();
      failure_.reset();
      // With no command line there is nothing to repeat: the empty mode_ makes core_ended() cancel
      // and pass the end on.
      if (args.empty()) {
        mode_.reset();
      } else {
        mode_ = std::string(mode);
      }
      // Wiped first, because assign() may free or overwrite the old strings without clearing all
      // their bytes.
      wipe_secrets(args_);
      args_.assign(args.begin(), args.end());
    }
  }
  if (was_waiting || had_failure) announce_over();
  if (next_) next_->core_started(mode, args);
}

void Reconnector::core_stopped() {
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tell = schedule_.due().has_value() || failure_.has_value();
    schedule_.cancel();
    failure_.reset();
    ++cycle_;
    // Disconnected: nothing is started again, and the key goes from memory.
    mode_.reset();
    wipe_secrets(args_);
  }
  if (tell) announce_over();
  if (next_) next_->core_stopped();
}

void Reconnector::core_ended(std::string_view mode, std::optional<int> wait_status) {
  std::optional<ReconnectSchedule::Wait> wait;
  std::optional<std::uint64_t> gave_up;
  MonotonicClock::time_point due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled_ && mode_) {
      wait = schedule_.ended(hooks_.now());
      if (wait) {
        // Copied under the lock, as another thread may clear the schedule before announce_wait()
        // runs.
        due = *schedule_.due();
      } else {
        gave_up = ++cycle_;
      }
    } else {
      schedule_.cancel();
    }
  }
  if (gave_up) {
    give_up_after_end(*gave_up, wait_status);
    return;
  }
  // Reached without a wait only when reconnecting is off or no command line is known; next_ then
  // hears of a plain end.
  if (!wait) {
    if (next_) next_->core_ended(mode, wait_status);
    return;
  }
  std::optional<ReconnectView::DropNotice> notice;
  if (wait->first_of_drop) notice = ReconnectView::DropNotice{std::string(mode), wait_status};
  announce_wait(*wait, due, std::move(notice));
}

void Reconnector::try_now() {
  std::string mode;
  std::vector<std::string> args;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ended meanwhile (a stop, a start by the user, switched off).
    if (!schedule_.due() || !enabled_ || !mode_) return;
    mode = *mode_;
    args = args_;
    // The due instant stays set during the start, so core_started() knows a wait has to be
    // announced as over and try_done() can tell whether the cycle was ended meanwhile.
    retrying_ = true;
  }
  // Without the lock: the start tells this object of the new core.
  hooks_.restart(mode, args, this, [weak = weak_from_this()](const Result<void>& started) {
    if (auto self = weak.lock()) self->try_done(started);
  });
  // Clears only this copy; a restart hook that works later must hold its own.
  wipe_secrets(args);
}

void Reconnector::try_done(const Result<void>& started) {
  std::optional<ReconnectSchedule::Wait> wait;
  std::optional<std::uint64_t> gave_up;
  MonotonicClock::time_point due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    retrying_ = false;
    // A core that cannot even be started counts as a failed try; one that is
    // "already running" was started by someone else and ended the cycle.
    if (!started && schedule_.due()) {
      // An instant still due means nothing ended the cycle during the start; after a Disconnect
      // the failure is ignored.
      wait = schedule_.try_failed(hooks_.now());
      if (wait) {
        due = *schedule_.due();
      } else {
        gave_up = ++cycle_;
      }
    }
  }
  if (gave_up) give_up(*gave_up, started.error());
  if (wait) announce_wait(*wait, due, std::nullopt);
}

void Reconnector::give_up_after_end(std::uint64_t cycle, std::optional<int> wait_status) {
  // The line may arrive after a new start or after this object is gone, hence the cycle number and
  // the weak pointer.
  auto with_line = [weak = weak_from_this(), cycle,
                    wait_status](const std::optional<std::string>& line) {
    if (auto self = weak.lock()) self->give_up(cycle, end_reason(wait_status, line));
  };
  if (!hooks_.last_error_line) return give_up(cycle, end_reason(wait_status, std::nullopt));
  hooks_.last_error_line(std::move(with_line));
}

void Reconnector::give_up(std::uint64_t cycle, const std::string& why) {
  fail(cycle, reconnect_stopped_text(why), true);
}

void Reconnector::fail(std::optional<std::uint64_t> cycle, const std::string& text,
                       bool notify_when_shown) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // For example, a give-up numbered 4 is dropped once a Disconnect has raised cycle_ to 5.
    if (cycle && *cycle != cycle_) return;
    schedule_.cancel();
    failure_ = text;
  }
  hooks_.disarm();
  if (events_) events_->emit(kVpnReconnectEvent, event_json(std::nullopt, text));
  if (view_) view_->connection_failed(text, notify_when_shown);
}

void Reconnector::announce_wait(ReconnectSchedule::Wait wait, MonotonicClock::time_point due,
                                std::optional<ReconnectView::DropNotice> notice) {
  // A callback already under way when the cycle is cancelled starts nothing: try_now() finds no
  // due instant and returns.
  hooks_.arm(wait.wait, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->try_now();
  });
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait.wait).count();
  if (events_)
    events_->emit(kVpnReconnectEvent,
                  event_json(static_cast<std::uint64_t>(seconds), std::nullopt));
  if (view_) view_->reconnect_waiting(due, notice);
}

void Reconnector::announce_over() {
  hooks_.disarm();
  if (events_) events_->emit(kVpnReconnectEvent, event_json(std::nullopt, std::nullopt));
  if (view_) view_->reconnect_over();
}

std::string Reconnector::event_json(std::optional<std::uint64_t> seconds,
                                    const std::optional<std::string>& failure) {
  nlohmann::ordered_json j;
  j["in_secs"] = seconds ? nlohmann::ordered_json(*seconds) : nlohmann::ordered_json(nullptr);
  j["failure"] = failure ? nlohmann::ordered_json(*failure) : nlohmann::ordered_json(nullptr);
  // The failure text can carry a core's raw output, and bytes that are not UTF-8 would make dump()
  // throw by default; this handler substitutes them.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarno
