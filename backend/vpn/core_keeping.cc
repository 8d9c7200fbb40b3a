#include "vpn/core_keeping.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/program_names.h"
#include "keeper/socket_dir.h"
#include "text/json_string.h"
#include "vpn/start_core.h"

namespace tarno {
namespace {

void say(const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", std::string(kProgramName).c_str(), line.c_str());
}

std::int64_t monotonic_ns(MonotonicClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

UniqueFd copy_of(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

bool has_ended(const CoreProcess& core) {
  pollfd p{core.pidfd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

void watch_keeper(StateMutex& state_mutex, VpnState& state);

// Starts a keeper with the record's copies of the read ends.
void start_recorded_keeper(StateMutex& state_mutex, VpnState& state) {
  const std::optional<KeeperSettings>& settings = state_mutex.keeping();
  if (!settings || !state.child || !state.mode || !state.started_at) return;
  KeeperArgs args{state.child->pid(), *state.mode, monotonic_ns(*state.started_at),
                  settings->socket_dir};
  Result<KeeperLink> link =
      start_keeper(*settings, state.keeper_stdout.get(), state.keeper_stderr.get(),
                   state.child->pidfd(), args, state.core_claim.get());
  if (!link) {
    say("the core's output will not be kept once the panel ends: " + link.error());
    return;
  }
  state.keeper = std::move(link.value());
  watch_keeper(state_mutex, state);
}

void watch_keeper(StateMutex& state_mutex, VpnState& state) {
  EventLoop* loop = state_mutex.keeper_loop();
  if (!loop || !state.keeper.valid() || !state.child) return;
  const pid_t core = state.child->pid();
  state.keeper_watch = loop->when_readable(state.keeper.fd(), [&state_mutex, core] {
    Result<void> done = state_mutex.with_state([&](VpnState& s) -> Result<void> {
      if (!s.child || s.child->pid() != core) return {};
      std::optional<int> status;
      switch (s.keeper.read_word(&status)) {
        case KeeperLink::Word::kCoreEnded:
          // The core's end watch finishes the record with this status.
          s.child->report_end(status);
          return {};
        case KeeperLink::Word::kNothingYet:
          watch_keeper(state_mutex, s);
          return {};
        case KeeperLink::Word::kKeeperGone:
          break;
      }
      s.keeper = KeeperLink();
      s.keeper_is_parent = false;
      // One that ended with its core is not replaced; the core's end watch
      // clears the record.
      if (has_ended(*s.child)) return {};
      say("the core's keeper ended: starting another");
      start_recorded_keeper(state_mutex, s);
      return {};
    });
    (void)done;  // a poisoned lock: every command says so already
  });
}

// "$XDG_STATE_HOME/<application id>/keeper.log" (~/.local/state without
// the variable); none when that folder cannot be made private.
std::optional<std::string> keeper_log_path(std::string_view application_id) {
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::string(home) + "/.local/state";
  } else {
    return std::nullopt;
  }
  std::error_code ignored;
  std::filesystem::create_directories(base, ignored);
  const std::string dir = base + "/" + std::string(application_id);
  if (!prepare_private_dir(dir)) return std::nullopt;
  return dir + "/keeper.log";
}

}  // namespace

void watch_kept_core(StateMutex& state_mutex, VpnState& state) { watch_keeper(state_mutex, state); }

std::optional<KeeperSettings> keeping_at_startup(std::string_view application_id) {
  const std::optional<std::string> program = find_keeper_program();
  if (!program) {
    say("tarno-gui-keeper is missing: a core still running when the panel ends will not be kept");
    return std::nullopt;
  }
  KeeperSettings settings{*program, std::nullopt, keeper_log_path(application_id)};
  Result<std::string> dir =
      keeper_socket_dir_or_fallback(std::getenv("XDG_RUNTIME_DIR"), application_id);
  if (dir) {
    settings.socket_dir = dir.value();
  } else {
    // A core kept by an earlier panel cannot be found either: said, so no
    // one takes the silence for the absence of a tunnel.
    say("no tunnel kept while no panel ran can be found, and a core left running is kept but "
        "cannot be taken over: " +
        dir.error());
  }
  return settings;
}

void keep_recorded_core(StateMutex& state_mutex, VpnState& state, int stdout_fd, int stderr_fd) {
  if (!state_mutex.keeping()) return;
  state.keeper_stdout = copy_of(stdout_fd);
  state.keeper_stderr = copy_of(stderr_fd);
  if (!state.keeper_stdout.valid() || !state.keeper_stderr.valid()) {
    say("the core's output will not be kept once the panel ends: no descriptor left");
    return;
  }
  start_recorded_keeper(state_mutex, state);
}

std::string unreachable_core_text(const UnheldCore& core) {
  return "A tunnel started earlier is still running (pid " + std::to_string(core.pid) +
         ") and could not be taken over: " + core.why;
}

TakeoverScan search_kept_cores(const StateMutex& state) {
  const std::optional<KeeperSettings>& keeping = state.keeping();
  if (!keeping || !keeping->socket_dir) return {};
  return take_over_kept_core(*keeping->socket_dir, ::geteuid(), [](const std::string& why) {
    say("a kept core was not taken over: " + why);
  });
}

namespace {

void send_lines(const AppHandle& app, const std::vector<std::string>& lines) {
  if (!app || lines.empty()) return;
  std::vector<std::string> payloads;
  payloads.reserve(lines.size());
  for (const std::string& line : lines) {
    std::string payload;
    append_json_string(payload, line);
    payloads.push_back(std::move(payload));
  }
  app->emit_each(kVpnLogEvent, payloads);
}

// Sets or clears the unreachable core; the page hears of a change.
void set_unreachable(const AppHandle& app, StateMutex& state_mutex,
                     std::optional<std::string> text) {
  Result<void> done = state_mutex.with_state([&](VpnState& state) -> Result<void> {
    if (state.unreachable_core == text) return {};
    state.unreachable_core = std::move(text);
    if (app) app->emit(kVpnStatusEvent, status_json(status_of(state, state_mutex.now())));
    return {};
  });
  (void)done;  // a poisoned lock: every command says so already
}

// The kept lines first, then what the readers read after them.
void read_taken_output(const AppHandle& app, TakenCore& taken, const ThreadStarter& start_thread) {
  send_lines(app, taken.lines);
  try {
    stream_taken_output(app, std::move(taken.stdout_pipe), taken.offer.stdout_tail,
                        std::move(taken.stderr_pipe), taken.offer.stderr_tail, start_thread);
  } catch (const std::system_error& e) {
    say("the taken core's output cannot be read: " + std::string(e.what()));
  }
}

// A kept core that could not be recorded stays with its keeper: it is
// shown as one this panel cannot reach, and asked for again.
FoundCore adoption_failed(const AppHandle& app, StateMutex& state_mutex, pid_t pid,
                          const std::string& why) {
  set_unreachable(app, state_mutex, unreachable_core_text({pid, why}));
  return FoundCore::kUnheld;
}

}  // namespace

FoundCore take_over_found(const AppHandle& app, StateMutex& state_mutex, TakeoverScan scan,
                          StatusObserver* observer, CoreSupervisor* supervisor,
                          const std::function<void(const CoreOffer&)>& ended,
                          const ThreadStarter& start_thread) {
  if (!scan.taken) {
    if (scan.unheld.empty()) {
      set_unreachable(app, state_mutex, std::nullopt);
      return FoundCore::kNone;
    }
    set_unreachable(app, state_mutex, unreachable_core_text(scan.unheld.front()));
    return FoundCore::kUnheld;
  }
  TakenCore& taken = *scan.taken;
  const CoreOffer& offer = taken.offer;
  if (offer.ended) {
    send_lines(app, taken.lines);
    if (ended) ended(offer);
    if (Result<void> let_go = confirm_takeover(taken); !let_go) say(let_go.error());
    // A live core that was not handed over still stands in the way.
    set_unreachable(app, state_mutex,
                    scan.unheld.empty()
                        ? std::nullopt
                        : std::optional<std::string>(unreachable_core_text(scan.unheld.front())));
    return scan.unheld.empty() ? FoundCore::kLastWords : FoundCore::kUnheld;
  }

  const MonotonicClock::time_point started_at{std::chrono::nanoseconds(offer.started_ns)};
  // The keeper stays with the core, with this panel as its panel: the core
  // is never without one of them reading. Confirmed first, so it reads no
  // more; should the record be refused, dropping the link leaves it keeping
  // the core as before.
  if (Result<void> confirmed = confirm_takeover(taken); !confirmed) {
    say(confirmed.error());
    return FoundCore::kNone;
  }
  UniqueFd out_copy = copy_of(taken.stdout_pipe.get());
  UniqueFd err_copy = copy_of(taken.stderr_pipe.get());
  set_unreachable(app, state_mutex, std::nullopt);
  Result<void> adopted =
      adopt_core(app, state_mutex, CoreProcess::adopted(std::move(taken.pidfd), offer.pid),
                 offer.mode, started_at, observer, supervisor, offer.args,
                 KeeperLink(std::move(taken.link)), std::move(taken.claim));
  if (!adopted) return adoption_failed(app, state_mutex, offer.pid, adopted.error());
  read_taken_output(app, taken, start_thread);
  // Copies for a keeper of our own, should this one die while the core runs.
  Result<void> copied = state_mutex.with_state([&](VpnState& state) -> Result<void> {
    if (state.child && state.child->pid() == offer.pid) {
      state.keeper_stdout = std::move(out_copy);
      state.keeper_stderr = std::move(err_copy);
    }
    return {};
  });
  (void)copied;  // a poisoned lock: every command says so already
  return FoundCore::kTaken;
}

FoundCore take_over_kept_core(const AppHandle& app, StateMutex& state, StatusObserver* observer,
                              CoreSupervisor* supervisor, const ThreadStarter& start_thread) {
  return take_over_found(app, state, search_kept_cores(state), observer, supervisor, nullptr,
                         start_thread);
}

}  // namespace tarno
