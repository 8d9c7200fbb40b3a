#include "vpn/reconnector.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace tarno {

Reconnector::Reconnector(Hooks hooks, AppHandle events, StatusObserverHandle next,
                         std::shared_ptr<ReconnectView> view)
    : hooks_(std::move(hooks)),
      events_(std::move(events)),
      next_(std::move(next)),
      view_(std::move(view)) {}

void Reconnector::set_enabled(bool enabled) {
  bool was_waiting = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enabled;
    if (enabled) return;
    was_waiting = schedule_.due().has_value();
    schedule_.cancel();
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
  }
  if (was_waiting) announce_over();
}

std::string Reconnector::reconnect_json() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wait_json(schedule_.seconds_left(hooks_.now()));
}

void Reconnector::core_started(std::string_view mode, std::span<const std::string> args) {
  bool was_waiting = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was_waiting = schedule_.due().has_value();
    if (retrying_) {
      schedule_.retry_started(hooks_.now());
    } else {
      // A start by the user: its command line is the one to repeat from now on.
      schedule_.user_started(hooks_.now());
      if (args.empty()) {
        mode_.reset();
      } else {
        mode_ = std::string(mode);
      }
      args_.assign(args.begin(), args.end());
    }
  }
  if (was_waiting) announce_over();
  if (next_) next_->core_started(mode, args);
}

void Reconnector::core_stopped() {
  cancel();
  if (next_) next_->core_stopped();
}

void Reconnector::core_ended(std::string_view mode, std::optional<int> wait_status) {
  std::optional<ReconnectSchedule::Wait> wait;
  MonotonicClock::time_point due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled_ && mode_) {
      wait = schedule_.ended(hooks_.now());
      due = *schedule_.due();
    } else {
      schedule_.cancel();
    }
  }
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
    retrying_ = true;
  }
  // Without the lock: the start tells this object of the new core.
  const Result<void> started = hooks_.restart(mode, args, this);
  std::optional<ReconnectSchedule::Wait> wait;
  MonotonicClock::time_point due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    retrying_ = false;
    // A core that cannot even be started counts as one more end; one that is
    // "already running" was started by someone else and ended the cycle.
    if (!started && schedule_.due()) {
      wait = schedule_.ended(hooks_.now());
      due = *schedule_.due();
    }
  }
  if (wait) announce_wait(*wait, due, std::nullopt);
}

void Reconnector::announce_wait(ReconnectSchedule::Wait wait, MonotonicClock::time_point due,
                                std::optional<ReconnectView::DropNotice> notice) {
  hooks_.arm(wait.wait, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->try_now();
  });
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait.wait).count();
  if (events_) events_->emit(kVpnReconnectEvent, wait_json(static_cast<std::uint64_t>(seconds)));
  if (view_) view_->reconnect_waiting(due, notice);
}

void Reconnector::announce_over() {
  hooks_.disarm();
  if (events_) events_->emit(kVpnReconnectEvent, wait_json(std::nullopt));
  if (view_) view_->reconnect_over();
}

std::string Reconnector::wait_json(std::optional<std::uint64_t> seconds) {
  nlohmann::json j;
  j["in_secs"] = seconds ? nlohmann::json(*seconds) : nlohmann::json(nullptr);
  return j.dump();
}

}  // namespace tarno
