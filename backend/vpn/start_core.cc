#include "vpn/start_core.h"

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "base/wipe_secret.h"
#include "keeper/core_claim.h"
#include "locator/tarno_bin.h"
#include "text/nul_character.h"
#include "text/os_error.h"
#include "vpn/core_keeping.h"

namespace tarno {
namespace {

constexpr const char* kAlreadyRunning = "VPN is already running";
// Connect while the panel still looks for a tunnel started earlier: the
// answer would decide whether this start adds a second tunnel.
constexpr const char* kStillSearching =
    "Still looking for a tunnel started earlier: try again in a moment";

Error start_failure(const std::string& path, const std::string& why) {
  return Error{"Failed to start tarno (" + path + "): " + why};
}

// Ends a core that will never be recorded, so no orphan or zombie is left.
// One that may not be signalled is not waited for: that wait would never end.
void discard(CoreProcess& core) {
  if (core.send_signal(SIGKILL) == 0) (void)core.wait();
}

// The same for a child that has no pidfd yet: its pid is still ours.
void discard(ChildProcess& child) {
  if (child.kill() == 0) (void)child.wait();
}

std::int64_t monotonic_ns(MonotonicClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Under the lock: takes this user's claim to a core, where cores are kept in
// a folder of their own. Refused while another panel holds it; a folder
// that cannot hold the claim takes no start away.
Result<void> claim_for(const StateMutex& state_mutex, VpnState& state) {
  const std::optional<KeeperSettings>& keeping = state_mutex.keeping();
  if (state.core_claim.valid() || !keeping || !keeping->socket_dir) return {};
  Result<UniqueFd> claim = claim_core(*keeping->socket_dir);
  if (claim) {
    state.core_claim = std::move(claim.value());
  } else if (claim.error() == kClaimedByAnotherPanel) {
    return Error{claim.error()};
  } else {
    std::fprintf(stderr, "tarno-gui: %s\n", claim.error().c_str());
  }
  return {};
}

// A start that recorded nothing lets go of the claim, also for a keeper
// that was given it and dismissed (it ends with any core it started).
void release_unless_recorded(VpnState& state) {
  if (!state.child) end_claim(state.core_claim);
}

// Records a core its keeper started (and is the parent of), under the lock.
Result<void> record_launched(const AppHandle& app, StateMutex& state_mutex, VpnState& state,
                             LaunchedCore launched, const std::string& path,
                             const std::string& mode, MonotonicClock::time_point started,
                             const ThreadStarter& start_thread, CoreSupervisor* supervisor) {
  // Copies for a keeper of our own, should this one die while the core runs.
  UniqueFd out_copy(::fcntl(launched.stdout_pipe.get(), F_DUPFD_CLOEXEC, 0));
  UniqueFd err_copy(::fcntl(launched.stderr_pipe.get(), F_DUPFD_CLOEXEC, 0));
  // The readers note the last error line, for a core that ends at once.
  auto error_line = std::make_shared<LastErrorLine>();
  auto output = std::make_shared<ErrorLineSink>(app, error_line);
  try {
    stream_taken_output(output, std::move(launched.stdout_pipe), "",
                        std::move(launched.stderr_pipe), "", start_thread);
  } catch (const std::system_error& e) {
    CoreProcess core = CoreProcess::adopted(std::move(launched.pidfd), launched.pid);
    discard(core);
    return start_failure(path, os_error_text(e.code().value()));
  }
  state.record(CoreProcess::adopted(std::move(launched.pidfd), launched.pid), mode, started);
  state.error_line = std::move(error_line);
  state.output = output;
  state.keeper = std::move(launched.link);
  state.keeper_is_parent = true;
  state.keeper_stdout = std::move(out_copy);
  state.keeper_stderr = std::move(err_copy);
  watch_kept_core(state_mutex, state);
  if (supervisor) supervisor->watch(state);
  return {};
}

// A keeper slow to run (a loaded machine) is given up before it has the
// command line, so it starts nothing; the next one gets twice the time,
// after a pause that doubles too. After the last, the panel starts the core
// itself: no keeper it gave up on can have started one.
constexpr int kKeeperTries = 3;
constexpr std::chrono::milliseconds kFirstKeeperPause{1000};

// The keeper's half of a start: run anywhere, without the lock.
struct KeeperLaunch {
  std::string path;
  MonotonicClock::time_point started;
  Result<LaunchedCore> launched = Error{""};
  LaunchFailure failure = LaunchFailure::kNone;
  int core_error = 0;
};

// Under the lock: refuses a start beside a core (or one being started, or
// one that cannot be reached), else marks a start as under way. Returns a
// copy of the claim for the keeper (none when there is no claim).
Result<UniqueFd> reserve_start(StateMutex& state_mutex, const std::string& path,
                               const std::vector<std::string>& args) {
  return state_mutex.with_state([&](VpnState& state) -> Result<UniqueFd> {
    if (state.child || state.starting) return Error{kAlreadyRunning};
    if (state.searching) return Error{kStillSearching};
    if (state.unreachable_core) return Error{*state.unreachable_core};
    SpawnOptions options;
    options.extra_env = {{"NO_COLOR", "1"}};
    if (const auto with_nul = find_nul_character(path, args, options)) {
      return start_failure(path, nul_character_text(*with_nul));
    }
    if (Result<void> claimed = claim_for(state_mutex, state); !claimed) {
      return Error{claimed.error()};
    }
    UniqueFd claim_copy;
    if (state.core_claim.valid()) {
      claim_copy.reset(::fcntl(state.core_claim.get(), F_DUPFD_CLOEXEC, 0));
    }
    state.starting = true;
    return claim_copy;
  });
}

// Waits for keepers as long as it takes (see kKeeperTries): never on the
// window's thread, never under the lock.
KeeperLaunch launch_in_keeper(const KeeperSettings& keeping, std::string path,
                              const std::string& mode, const std::vector<std::string>& args,
                              const StateMutex& clock, int claim_fd) {
  KeeperLaunch launch;
  CoreLaunch core{path, args};
  for (int tried = 0; tried < kKeeperTries; ++tried) {
    if (tried > 0) {
      std::fprintf(stderr, "tarno-gui: %s: trying again\n", launch.launched.error().c_str());
      std::this_thread::sleep_for(kFirstKeeperPause * (1 << (tried - 1)));
    }
    // The uptime counts from the try that starts the core.
    launch.started = clock.now();
    const KeeperArgs keeper_args{0, mode, monotonic_ns(launch.started), keeping.socket_dir};
    launch.launched = launch_core_in_keeper(keeping, core, keeper_args, &launch.failure,
                                            &launch.core_error, kKeeperReadyMs << tried, claim_fd);
    if (launch.failure != LaunchFailure::kKeeperSlow) break;
  }
  wipe_secrets(core.args);  // the auth key
  launch.path = std::move(path);
  return launch;
}

// Under the lock again: records the core the keeper started. `fall_back`
// is set when no keeper could be had: the panel then starts the core itself.
Result<void> finish_launch(const AppHandle& app, StateMutex& state_mutex, KeeperLaunch launch,
                           const std::string& mode, const ThreadStarter& start_thread,
                           CoreSupervisor* supervisor, bool* fall_back) {
  *fall_back = false;
  return state_mutex.with_state([&](VpnState& state) -> Result<void> {
    state.starting = false;
    if (!launch.launched) {
      // A fall-back start takes the claim again.
      release_unless_recorded(state);
      if (launch.failure != LaunchFailure::kNoKeeper &&
          launch.failure != LaunchFailure::kKeeperSlow) {
        return start_failure(launch.path, launch.launched.error());
      }
      std::fprintf(stderr, "tarno-gui: %s\n", launch.launched.error().c_str());
      *fall_back = true;
      return {};
    }
    Result<void> recorded =
        record_launched(app, state_mutex, state, std::move(launch.launched.value()), launch.path,
                        mode, launch.started, start_thread, supervisor);
    release_unless_recorded(state);
    return recorded;
  });
}

void announce_start(const AppHandle& app, const std::string& mode,
                    const std::vector<std::string>& args, StatusObserver* observer) {
  if (app) app->emit(kVpnStatusEvent, status_json({true, mode, 0}));
  if (observer) observer->core_started(mode, args);
}

// start_core_here() with the core located already.
Result<void> start_located_here(const AppHandle& app, StateMutex& state_mutex,
                                const std::string& path, const std::string& mode,
                                const std::vector<std::string>& args,
                                const ThreadStarter& start_thread, StatusObserver* observer,
                                CoreSupervisor* supervisor);

}  // namespace

Result<void> start_core(const AppHandle& app, StateMutex& state_mutex, const std::string& mode,
                        const std::vector<std::string>& args, const ThreadStarter& start_thread,
                        StatusObserver* observer, CoreSupervisor* supervisor) {
  const std::optional<KeeperSettings>& keeping = state_mutex.keeping();
  // Located once, before the lock, for the keeper and for a fallback alike.
  const std::string path = tarno_bin();
  if (keeping) {
    // The keeper starts the core and is its parent; its answer is awaited
    // without the lock, so the status stays readable meanwhile.
    Result<UniqueFd> reserved = reserve_start(state_mutex, path, args);
    if (!reserved) return Error{reserved.error()};
    bool fall_back = false;
    Result<void> outcome = finish_launch(
        app, state_mutex,
        launch_in_keeper(*keeping, path, mode, args, state_mutex, reserved.value().get()), mode,
        start_thread, supervisor, &fall_back);
    if (!outcome) return outcome;
    if (!fall_back) {
      announce_start(app, mode, args, observer);
      return {};
    }
  }
  // Without a keeper the same core is started, as checked above.
  return start_located_here(app, state_mutex, path, mode, args, start_thread, observer, supervisor);
}

void start_core_later(const AppHandle& app, StateMutex& state_mutex, const std::string& mode,
                      const std::vector<std::string>& args, BackgroundQueue* queue,
                      StatusObserver* observer, CoreSupervisor* supervisor,
                      std::function<void(Result<void>)> done) {
  const std::optional<KeeperSettings>& keeping = state_mutex.keeping();
  if (!keeping || !queue) {
    return done(
        start_core(app, state_mutex, mode, args, start_detached_thread, observer, supervisor));
  }
  const std::string path = tarno_bin();
  Result<UniqueFd> reserved = reserve_start(state_mutex, path, args);
  if (!reserved) return done(Error{reserved.error()});
  auto claim = std::make_shared<UniqueFd>(std::move(reserved.value()));
  // One copy of the command line (it may hold the auth key) for both halves.
  auto held = std::make_shared<const WipedStrings>(args);
  queue->run<std::shared_ptr<KeeperLaunch>>(
      [keeping = *keeping, path, mode, held, claim, &state_mutex] {
        return std::make_shared<KeeperLaunch>(
            launch_in_keeper(keeping, path, mode, held->get(), state_mutex, claim->get()));
      },
      [app, &state_mutex, path, mode, held, observer, supervisor,
       done = std::move(done)](std::shared_ptr<KeeperLaunch> launch) {
        const std::vector<std::string>& args = held->get();
        bool fall_back = false;
        Result<void> outcome = finish_launch(app, state_mutex, std::move(*launch), mode,
                                             start_detached_thread, supervisor, &fall_back);
        if (!outcome) return done(outcome);
        if (fall_back) {
          return done(start_located_here(app, state_mutex, path, mode, args, start_detached_thread,
                                         observer, supervisor));
        }
        announce_start(app, mode, args, observer);
        done({});
      });
}

namespace {

// start_core_here() under the lock, with the claim held.
Result<void> start_recorded_here(const AppHandle& app, StateMutex& state_mutex, VpnState& state,
                                 const std::string& path, const std::string& mode,
                                 const std::vector<std::string>& args,
                                 const ThreadStarter& start_thread, StatusObserver* observer,
                                 CoreSupervisor* supervisor) {
  SpawnOptions options;
  options.extra_env = {{"NO_COLOR", "1"}};
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  // The tunnel is not the terminal's: Ctrl-C or a hang-up there ends the
  // panel at most, never the core.
  options.new_session = true;
  if (const auto with_nul = find_nul_character(path, args, options)) {
    return start_failure(path, nul_character_text(*with_nul));
  }
  ChildProcess child;
  if (const int err = ChildProcess::spawn(path, args, options, &child)) {
    return start_failure(path, os_error_text(err));
  }
  CoreProcess core;
  if (const int err = CoreProcess::own_child(child.pid(), &core)) {
    discard(child);
    return start_failure(path, os_error_text(err));
  }

  // Copies for the core's keeper, taken before the readers own the pipes.
  UniqueFd out_copy, err_copy;
  if (state_mutex.keeping()) {
    out_copy.reset(::fcntl(child.stdout_fd(), F_DUPFD_CLOEXEC, 0));
    err_copy.reset(::fcntl(child.stderr_fd(), F_DUPFD_CLOEXEC, 0));
  }

  // The readers note the last error line, for a core that ends at once.
  auto error_line = std::make_shared<LastErrorLine>();
  auto output = std::make_shared<ErrorLineSink>(app, error_line);
  try {
    stream_output(output, child, start_thread);
  } catch (const std::system_error& e) {
    // Out of threads is a condition of the machine, not a fault of ours:
    // report it like a failed process creation and keep the lock usable.
    discard(core);
    return start_failure(path, os_error_text(e.code().value()));
  } catch (...) {
    discard(core);
    throw;  // an internal fault: poisons the state mutex
  }

  state.record(std::move(core), mode, state_mutex.now());
  state.error_line = std::move(error_line);
  state.output = output;
  output.reset();
  if (supervisor) supervisor->watch(state);
  if (const auto& keeping = state_mutex.keeping();
      keeping && out_copy.valid() && err_copy.valid()) {
    keep_recorded_core(state_mutex, state, out_copy.get(), err_copy.get());
  }
  if (app) app->emit(kVpnStatusEvent, status_json({true, mode, 0}));
  if (observer) observer->core_started(mode, args);
  return {};
}

Result<void> start_located_here(const AppHandle& app, StateMutex& state_mutex,
                                const std::string& path, const std::string& mode,
                                const std::vector<std::string>& args,
                                const ThreadStarter& start_thread, StatusObserver* observer,
                                CoreSupervisor* supervisor) {
  return state_mutex.with_state([&](VpnState& state) -> Result<void> {
    if (state.child || state.starting) return Error{kAlreadyRunning};
    if (state.searching) return Error{kStillSearching};
    // Never a second tunnel beside one this panel cannot see or stop.
    if (state.unreachable_core) return Error{*state.unreachable_core};
    if (Result<void> claimed = claim_for(state_mutex, state); !claimed) return claimed;
    Result<void> started = start_recorded_here(app, state_mutex, state, path, mode, args,
                                               start_thread, observer, supervisor);
    release_unless_recorded(state);
    return started;
  });
}

}  // namespace

Result<void> start_core_here(const AppHandle& app, StateMutex& state_mutex, const std::string& mode,
                             const std::vector<std::string>& args,
                             const ThreadStarter& start_thread, StatusObserver* observer,
                             CoreSupervisor* supervisor) {
  // Located before the lock: checking a development build reads files and
  // may walk the account databases, which must not hold up the status.
  return start_located_here(app, state_mutex, tarno_bin(), mode, args, start_thread, observer,
                            supervisor);
}

std::vector<std::string> client_command_line(const std::string& server, const std::string& auth_key,
                                             bool full_tunnel) {
  // Not from an initializer list: its own copy of the key would be freed unwiped.
  std::vector<std::string> args;
  args.reserve(6);
  for (const char* word : {"client", "--server"}) args.emplace_back(word);
  args.push_back(server);
  args.emplace_back("--auth-key");
  args.push_back(auth_key);
  if (full_tunnel) args.emplace_back("--full-tunnel");
  return args;
}

Result<void> start_client(const AppHandle& app, StateMutex& state, const std::string& server,
                          const std::string& auth_key, bool full_tunnel, StatusObserver* observer,
                          CoreSupervisor* supervisor) {
  std::vector<std::string> args = client_command_line(server, auth_key, full_tunnel);
  Result<void> started =
      start_core(app, state, "client", args, start_detached_thread, observer, supervisor);
  wipe_secrets(args);  // the auth key
  return started;
}

Result<void> adopt_core(const AppHandle& app, StateMutex& state_mutex, CoreProcess core,
                        const std::string& mode, MonotonicClock::time_point started_at,
                        StatusObserver* observer, CoreSupervisor* supervisor,
                        const std::vector<std::string>& args, KeeperLink parent_keeper,
                        UniqueFd claim) {
  return state_mutex.with_state([&](VpnState& state) -> Result<void> {
    if (state.child || state.starting) return Error{kAlreadyRunning};
    // The claim handed over with the core is this panel's now.
    if (claim.valid() && !state.core_claim.valid()) state.core_claim = std::move(claim);
    // A core another panel holds beside this one stays with its keeper.
    if (Result<void> claimed = claim_for(state_mutex, state); !claimed) return claimed;
    state.record(std::move(core), mode, started_at);
    if (parent_keeper.valid()) {
      state.keeper = std::move(parent_keeper);
      state.keeper_is_parent = true;
      watch_kept_core(state_mutex, state);
    }
    if (supervisor) supervisor->watch(state);
    if (app) app->emit(kVpnStatusEvent, status_json(status_of(state, state_mutex.now())));
    // With its command line (when its keeper had it) it is started again
    // like a core of this panel's own.
    if (observer) observer->core_started(mode, args);
    return {};
  });
}

Result<void> start_server(const AppHandle& app, StateMutex& state, const std::string& listen,
                          const std::string& tun_ip, const std::string& keys_file, bool nat,
                          StatusObserver* observer, CoreSupervisor* supervisor) {
  std::vector<std::string> args = {"server", "--listen",    listen,   "--tun-ip",
                                   tun_ip,   "--keys-file", keys_file};
  if (nat) args.emplace_back("--nat");
  return start_core(app, state, "server", args, start_detached_thread, observer, supervisor);
}

}  // namespace tarno
