#include "vpn/core_supervisor.h"

#include <errno.h>
#include <signal.h>

#include "process/stop_failure.h"

namespace tarno {

CoreSupervisor::CoreSupervisor(StateMutex& state, AppHandle app, StatusObserverHandle observer,
                               EventLoop& loop, bool watch_ends, std::chrono::milliseconds grace)
    : state_(state),
      app_(std::move(app)),
      observer_(std::move(observer)),
      loop_(loop),
      watch_ends_(watch_ends),
      grace_(grace) {}

void CoreSupervisor::watch(VpnState& state) {
  if (watch_ends_ && state.child) watch_end(state);
}

void CoreSupervisor::watch_end(VpnState& state) {
  state.end_watch = loop_.when_readable(state.child->pidfd(), [this] { on_core_end(); });
}

void CoreSupervisor::finish_stop(VpnState& state) {
  state.clear();
  if (app_) app_->emit(kVpnStatusEvent, status_json(VpnStatus{}));
  if (observer_) observer_->core_stopped();
}

void CoreSupervisor::stop(Done done) {
  bool answered_later = false;
  Result<void> outcome = state_.with_state([&](VpnState& state) -> Result<void> {
    if (stopping_) {
      stopping_->waiters.push_back(std::move(done));
      answered_later = true;
      return {};
    }
    if (!state.child || state.child->try_reap()) {
      finish_stop(state);
      return {};
    }
    const int err = state.child->send_signal(SIGTERM);
    // ESRCH: it has just ended; the watch below sees that at once.
    if (err != 0 && err != ESRCH) return Error{stop_failure_text(state.child->pid(), err)};
    stopping_ = Stopping{loop_.run_after(grace_, [this] { on_grace_over(); }), {}};
    stopping_->waiters.push_back(std::move(done));
    if (!state.end_watch) watch_end(state);
    answered_later = true;
    return {};
  });
  if (!answered_later) done(std::move(outcome));
}

void CoreSupervisor::on_grace_over() {
  std::vector<Done> failed;
  Result<void> failure;
  (void)state_.with_state([&](VpnState& state) -> Result<void> {
    if (!stopping_ || !state.child) return {};
    const int err = state.child->send_signal(SIGKILL);
    if (err == 0 || err == ESRCH) return {};
    // Refused after SIGTERM went through: give up like a refused SIGTERM.
    failure = Error{stop_failure_text(state.child->pid(), err)};
    failed = std::move(stopping_->waiters);
    stopping_.reset();
    if (!watch_ends_) state.end_watch.reset();
    return {};
  });
  for (Done& done : failed) done(failure);
}

void CoreSupervisor::on_core_end() {
  std::vector<Done> answered;
  (void)state_.with_state([&](VpnState& state) -> Result<void> {
    if (!state.child) return {};
    if (!state.child->try_reap()) {
      // Not ended after all: keep watching.
      watch_end(state);
      return {};
    }
    if (stopping_) {
      answered = std::move(stopping_->waiters);
      stopping_.reset();
      finish_stop(state);
      return {};
    }
    const std::string mode = state.mode.value_or("");
    const std::optional<int> wait_status = state.child->wait_status();
    state.clear();
    if (observer_) observer_->core_ended(mode, wait_status);
    return {};
  });
  for (Done& done : answered) done({});
}

}  // namespace tarno
