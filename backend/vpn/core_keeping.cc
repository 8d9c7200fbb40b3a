#include "vpn/core_keeping.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keeper/socket_dir.h"
#include "keeper/takeover.h"
#include "text/json_string.h"
#include "vpn/start_core.h"

namespace tarno {
namespace {

constexpr const char* kProgram = "tarno-gui";

void say(const std::string& line) { std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str()); }

std::int64_t monotonic_ns(MonotonicClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

UniqueFd copy_of(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

}  // namespace

std::optional<KeeperSettings> keeping_at_startup(std::string_view application_id) {
  const std::optional<std::string> program = find_keeper_program();
  if (!program) {
    say("tarno-gui-keeper is missing: a core still running when the panel ends will not be kept");
    return std::nullopt;
  }
  KeeperSettings settings{*program, std::nullopt};
  Result<std::string> dir = keeper_socket_dir(std::getenv("XDG_RUNTIME_DIR"), application_id);
  if (dir) {
    settings.socket_dir = dir.value();
  } else {
    say("a core left running is kept but cannot be taken over: " + dir.error());
  }
  return settings;
}

void keep_recorded_core(VpnState& state, const KeeperSettings& settings, int stdout_fd,
                        int stderr_fd) {
  if (!state.child || !state.mode || !state.started_at) return;
  KeeperArgs args{state.child->pid(), *state.mode, monotonic_ns(*state.started_at),
                  settings.socket_dir};
  Result<KeeperLink> link =
      start_keeper(settings, stdout_fd, stderr_fd, state.child->pidfd(), args);
  if (!link) {
    say("the core's output will not be kept once the panel ends: " + link.error());
    return;
  }
  state.keeper = std::move(link.value());
}

bool take_over_kept_core(const AppHandle& app, StateMutex& state_mutex, StatusObserver* observer,
                         CoreSupervisor* supervisor, const ThreadStarter& start_thread) {
  const std::optional<KeeperSettings>& keeping = state_mutex.keeping();
  if (!keeping || !keeping->socket_dir) return false;
  std::optional<TakenCore> taken = take_over_kept_core(
      *keeping->socket_dir, ::geteuid(),
      [](const std::string& why) { say("a kept core was not taken over: " + why); });
  if (!taken) return false;

  // The new keeper needs its own copies: the readers close theirs at the end.
  UniqueFd out_copy = copy_of(taken->stdout_pipe.get());
  UniqueFd err_copy = copy_of(taken->stderr_pipe.get());
  const CoreOffer& offer = taken->offer;
  const MonotonicClock::time_point started_at{std::chrono::nanoseconds(offer.started_ns)};
  Result<void> adopted =
      adopt_core(app, state_mutex, CoreProcess::adopted(std::move(taken->pidfd), offer.pid),
                 offer.mode, started_at, observer, supervisor);
  if (!adopted) return false;

  // The kept lines first, then what the readers read after them.
  if (app && !offer.lines.empty()) {
    std::vector<std::string> payloads;
    payloads.reserve(offer.lines.size());
    for (const std::string& line : offer.lines) {
      std::string payload;
      append_json_string(payload, line);
      payloads.push_back(std::move(payload));
    }
    app->emit_each(kVpnLogEvent, payloads);
  }
  try {
    stream_taken_output(app, std::move(taken->stdout_pipe), offer.stdout_tail,
                        std::move(taken->stderr_pipe), offer.stderr_tail, start_thread);
  } catch (const std::system_error& e) {
    say("the taken core's output cannot be read: " + std::string(e.what()));
  }
  Result<void> kept = state_mutex.with_state([&](VpnState& state) -> Result<void> {
    if (state.child && state.child->pid() == offer.pid) {
      keep_recorded_core(state, *keeping, out_copy.get(), err_copy.get());
    }
    return {};
  });
  return kept.ok();
}

}  // namespace tarno
