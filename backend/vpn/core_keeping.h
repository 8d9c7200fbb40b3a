#pragma once

#include <optional>
#include <string_view>

#include "base/event_sink.h"
#include "keeper/keeper_launch.h"
#include "process/stream_output.h"
#include "vpn/core_supervisor.h"
#include "vpn/status_observer.h"
#include "vpn/vpn_state.h"

namespace tarno {

// Start-up: how this panel's cores are kept once it is gone: the keeper
// program, and where keepers listen ("$XDG_RUNTIME_DIR/<application id>").
// What is missing is said in one line on standard error: without the
// program no core is kept; without the directory cores are kept but not
// taken over.
std::optional<KeeperSettings> keeping_at_startup(std::string_view application_id);

// With the state mutex held, right after a core was recorded in `state`:
// starts its keeper with the read ends `stdout_fd` and `stderr_fd` (which it
// duplicates) and the recorded pidfd, and keeps the link in `state`. A
// keeper that cannot be started is said in one line on standard error; the
// core runs on.
void keep_recorded_core(VpnState& state, const KeeperSettings& settings, int stdout_fd,
                        int stderr_fd);

// Start-up, before the page's first call: takes over the core that a keeper
// of this user holds, if there is one. Records it (adopt_core), sends its
// kept lines and then everything it writes to `app` as "vpn-log" events, and
// starts a keeper of its own for it. True when a core was taken over.
bool take_over_kept_core(const AppHandle& app, StateMutex& state, StatusObserver* observer,
                         CoreSupervisor* supervisor,
                         const ThreadStarter& start_thread = start_detached_thread);

}  // namespace tarno
