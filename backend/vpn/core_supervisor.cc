#include "vpn/core_supervisor.h"

#include <errno.h>
#include <signal.h>

#include "process/stop_failure.h"
#include "vpn/end_reason.h"

namespace tarno {
namespace {

// How long an early end waits for its core's last lines: a reader that is
// still busy then (a core that left a child holding its pipe) is not waited for.
constexpr std::chrono::milliseconds kLastWordsCheck{50};
constexpr int kLastWordsChecks = 40;

}  // namespace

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

void CoreSupervisor::when_settled(std::function<void()> settled) {
  bool now = false;
  (void)state_.with_state([&](VpnState& state) -> Result<void> {
    if (!state.child || !state.started_at) return {};
    if (!state.end_watch) {
      now = true;
      return {};
    }
    const auto ran = state_.now() - *state.started_at;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(kSettled - ran);
    state.when_settled = std::move(settled);
    state.settle_timer =
        loop_.run_after(std::max(left, std::chrono::milliseconds(0)), [this] { on_settled(); });
    return {};
  });
  if (now) settled();
}

void CoreSupervisor::on_settled() {
  std::function<void()> settled;
  (void)state_.with_state([&](VpnState& state) -> Result<void> {
    settled = std::move(state.when_settled);
    state.when_settled = nullptr;
    return {};
  });
  if (settled) settled();
}

void CoreSupervisor::finish_stop(VpnState& state) {
  last_words_.reset();
  state.clear();
  VpnStatus stopped;
  stopped.early_end = state.early_end;
  if (app_) app_->emit(kVpnStatusEvent, status_json(stopped));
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
  std::function<void()> settled;
  (void)state_.with_state([&](VpnState& state) -> Result<void> {
    if (!state.child) return {};
    if (!state.child->try_reap()) {
      // Not ended after all: keep watching.
      watch_end(state);
      return {};
    }
    if (awaiting_end_word(state)) return {};
    if (stopping_) {
      // Ended by the user's stop: a connection that ran, however briefly.
      settled = std::move(state.when_settled);
      answered = std::move(stopping_->waiters);
      stopping_.reset();
      finish_stop(state);
      return {};
    }
    const std::string mode = state.mode.value_or("");
    const std::optional<int> wait_status = state.child->wait_status();
    note_early_end(state, wait_status);
    state.clear();
    if (app_) app_->emit(kVpnStatusEvent, status_json(status_of(state, state_.now())));
    if (observer_) observer_->core_ended(mode, wait_status);
    return {};
  });
  if (settled) settled();
  for (Done& done : answered) done({});
}

void CoreSupervisor::note_early_end(VpnState& state, std::optional<int> wait_status) {
  last_words_.reset();
  if (!state.started_at) return;
  const auto ran = state_.now() - *state.started_at;
  if (ran >= kSettled) return;
  const auto seconds = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(ran).count()));
  const std::optional<std::string> line = state.error_line ? state.error_line->get() : std::nullopt;
  state.early_end = early_end_text(seconds, wait_status, line);
  if (!state.error_line || state.output.expired()) return;
  // Its readers may not have passed its last lines on yet.
  last_words_ =
      LastWords{state.error_line, state.output, seconds, wait_status, kLastWordsChecks, nullptr};
  last_words_->timer = loop_.run_after(kLastWordsCheck, [this] { check_last_words(); });
}

void CoreSupervisor::check_last_words() {
  if (!last_words_) return;
  if (!last_words_->output.expired() && --last_words_->checks_left > 0) {
    last_words_->timer = loop_.run_after(kLastWordsCheck, [this] { check_last_words(); });
    return;
  }
  const std::string text =
      early_end_text(last_words_->seconds, last_words_->wait_status, last_words_->line->get());
  (void)state_.with_state([&](VpnState& state) -> Result<void> {
    // A new start since has a reason of its own, or none.
    if (state.child || !state.early_end || *state.early_end == text) return {};
    state.early_end = text;
    if (app_) app_->emit(kVpnStatusEvent, status_json(status_of(state, state_.now())));
    return {};
  });
  last_words_.reset();
}

}  // namespace tarno
