#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/background_queue.h"
#include "base/event_sink.h"
#include "base/result.h"
#include "process/core_process.h"
#include "process/stream_output.h"
#include "vpn/core_supervisor.h"
#include "vpn/status_observer.h"
#include "vpn/vpn_state.h"

namespace tarno {

// Starts the core as a client: `{tarno} client --server S --auth-key K [--full-tunnel]`.
// The client's command line. It holds the auth key: wipe it (wipe_secrets)
// once used.
std::vector<std::string> client_command_line(const std::string& server, const std::string& auth_key,
                                             bool full_tunnel);

Result<void> start_client(const AppHandle& app, StateMutex& state, const std::string& server,
                          const std::string& auth_key, bool full_tunnel,
                          StatusObserver* observer = nullptr, CoreSupervisor* supervisor = nullptr);

// Starts the core as a server:
// `{tarno} server --listen L --tun-ip T --keys-file F [--nat]`.
Result<void> start_server(const AppHandle& app, StateMutex& state, const std::string& listen,
                          const std::string& tun_ip, const std::string& keys_file, bool nat,
                          StatusObserver* observer = nullptr, CoreSupervisor* supervisor = nullptr);

// The procedure both commands share, under the state mutex: refuse while a
// core is recorded; run `tarno_bin()` with `args`, NO_COLOR=1, stdout and
// stderr piped, stdin inherited, in a session of its own with every signal at
// its default and none blocked; start its readers through `start_thread`;
// record it (as a pidfd) with `mode` and the state clock's now; have
// `supervisor`, when given, watch it; announce "vpn-status" and tell
// `observer`, when given.
// When a reader thread cannot be created (std::system_error) the new core is
// killed and reaped and the start fails like a failed process creation, with
// the state unchanged and the lock not poisoned.
// Where cores are kept (state.keeping()), the keeper is started first and
// starts the core as its child, and the panel records it as an adopted core
// whose keeper reports its end; that answer is awaited without the lock,
// while a second start is refused. A keeper slow to run is given up before
// it has the command line and another is tried, with growing patience and
// pauses. Without a keeper (none configured, or none ran in any try) the
// panel starts it itself; one that had the command line and did not answer
// fails the start, so no second core ever runs beside its own. Where cores
// are kept in a folder, a start takes this user's claim (core_claim.h) and
// is refused with kClaimedByAnotherPanel while another panel holds it.
Result<void> start_core(const AppHandle& app, StateMutex& state, const std::string& mode,
                        const std::vector<std::string>& args,
                        const ThreadStarter& start_thread = start_detached_thread,
                        StatusObserver* observer = nullptr, CoreSupervisor* supervisor = nullptr);
// start_core for a caller on a loop: the keeper's answer is awaited on
// `queue`, and `done` gets the outcome on the loop's thread. Without a queue
// or a keeper, the same as start_core, answered at once.
void start_core_later(const AppHandle& app, StateMutex& state, const std::string& mode,
                      const std::vector<std::string>& args, BackgroundQueue* queue,
                      StatusObserver* observer, CoreSupervisor* supervisor,
                      std::function<void(Result<void>)> done);

// The panel's own start, as its child (the fallback of start_core).
Result<void> start_core_here(const AppHandle& app, StateMutex& state, const std::string& mode,
                             const std::vector<std::string>& args,
                             const ThreadStarter& start_thread = start_detached_thread,
                             StatusObserver* observer = nullptr,
                             CoreSupervisor* supervisor = nullptr);

// Records a core that this program did not start (taken over from the
// process that did), as start_core records its own: refused with "VPN is
// already running" while a core is recorded (and kClaimedByAnotherPanel
// while another panel holds one); else recorded with `mode` and
// its original `started_at` (same boot, monotonic clock), watched by
// `supervisor`, announced with "vpn-status" (running, its uptime so far) and
// told to `observer` with `args` (empty when unknown: it is then not
// started again). `parent_keeper`, when valid, is the link to the keeper
// that is the core's parent: it reports the core's end. `claim`, when
// valid, is the claim its keeper handed over with it.
Result<void> adopt_core(const AppHandle& app, StateMutex& state, CoreProcess core,
                        const std::string& mode, MonotonicClock::time_point started_at,
                        StatusObserver* observer = nullptr, CoreSupervisor* supervisor = nullptr,
                        const std::vector<std::string>& args = {},
                        KeeperLink parent_keeper = KeeperLink(), UniqueFd claim = UniqueFd());

}  // namespace tarno
