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

bool CoreSupervisor::awaiting_end_word(VpnState& state) {
  if (!state.keeper_is_parent || !state.keeper.valid() || state.child->end_reported()) return false;
  std::optional<int> status;
  switch (state.keeper.read_word(&status)) {
    case KeeperLink::Word::kCoreEnded:
      state.child->report_end(status);
      return false;
    case KeeperLink::Word::kKeeperGone:
      return false;  // its end stays without a status
    case KeeperLink::Word::kNothingYet:
      break;
  }
  // The keeper reaps the core as soon as it ends: its word comes at once
  // unless the keeper is stopped, and then the end is not held up for long.
  if (state.end_word_timer) return false;  // waited already
  state.end_watch = loop_.when_readable(state.keeper.fd(), [this] { on_core_end(); });
  state.end_word_timer = loop_.run_after(kEndWordWait, [this] {
    (void)state_.with_state([&](VpnState& s) -> Result<void> {
      s.end_watch.reset();
      return {};
    });
    on_core_end();
  });
  return true;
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
    if (awaiting_end_word(state)) return {};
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
