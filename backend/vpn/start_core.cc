#include "vpn/start_core.h"

#include <fcntl.h>
#include <signal.h>

#include <system_error>

#include "base/wipe_secret.h"
#include "locator/tarno_bin.h"
#include "text/nul_character.h"
#include "text/os_error.h"
#include "vpn/core_keeping.h"

namespace tarno {
namespace {

constexpr const char* kAlreadyRunning = "VPN is already running";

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

}  // namespace

Result<void> start_core(const AppHandle& app, StateMutex& state_mutex, const std::string& mode,
                        const std::vector<std::string>& args, const ThreadStarter& start_thread,
                        StatusObserver* observer, CoreSupervisor* supervisor) {
  return state_mutex.with_state([&](VpnState& state) -> Result<void> {
    if (state.child) return Error{kAlreadyRunning};
    // Never a second tunnel beside one this panel cannot see or stop.
    if (state.unreachable_core) return Error{*state.unreachable_core};

    const std::string path = tarno_bin();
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
  });
}

Result<void> start_client(const AppHandle& app, StateMutex& state, const std::string& server,
                          const std::string& auth_key, bool full_tunnel, StatusObserver* observer,
                          CoreSupervisor* supervisor) {
  // Not from an initializer list: its own copy of the key would be freed unwiped.
  std::vector<std::string> args;
  args.reserve(6);
  for (const char* word : {"client", "--server"}) args.emplace_back(word);
  args.push_back(server);
  args.emplace_back("--auth-key");
  args.push_back(auth_key);
  if (full_tunnel) args.emplace_back("--full-tunnel");
  Result<void> started =
      start_core(app, state, "client", args, start_detached_thread, observer, supervisor);
  wipe_secrets(args);  // the auth key
  return started;
}

Result<void> adopt_core(const AppHandle& app, StateMutex& state_mutex, CoreProcess core,
                        const std::string& mode, MonotonicClock::time_point started_at,
                        StatusObserver* observer, CoreSupervisor* supervisor) {
  return state_mutex.with_state([&](VpnState& state) -> Result<void> {
    if (state.child) return Error{kAlreadyRunning};
    state.record(std::move(core), mode, started_at);
    if (supervisor) supervisor->watch(state);
    if (app) app->emit(kVpnStatusEvent, status_json(status_of(state, state_mutex.now())));
    // Its command line is unknown here: it cannot be started again.
    if (observer) observer->core_started(mode, {});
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
