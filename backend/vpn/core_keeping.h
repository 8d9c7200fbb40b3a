#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/event_sink.h"
#include "keeper/keeper_launch.h"
#include "keeper/takeover.h"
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
// duplicates, keeping copies in the record) and the recorded pidfd, and
// keeps the link in `state`. On the mutex's keeper loop the link is watched:
// a keeper that dies while the core runs is replaced at once. A keeper that
// cannot be started is said in one line on standard error; the core runs on.
void keep_recorded_core(StateMutex& state_mutex, VpnState& state, int stdout_fd, int stderr_fd);

// With the state mutex held, for a recorded core whose keeper link is in
// `state`: watches the link on the mutex's keeper loop, taking the keeper's
// report of the core's end, and replacing a keeper that dies while the core
// runs.
void watch_kept_core(StateMutex& state_mutex, VpnState& state);

// "A tunnel started earlier is still running (pid N) and could not be taken
// over: WHY".
std::string unreachable_core_text(const UnheldCore& core);

// Looks for a core that a keeper of this user holds and takes it (or its
// last words) over; blocks for about a second at most while connecting to
// keepers, whatever they do, and a few more while lines come. Nothing when
// cores are not kept. Run it off the loop: take_over_found() finishes on it.
TakeoverScan search_kept_cores(const StateMutex& state);

enum class FoundCore {
  kNone,       // no keeper holds a core of this user
  kTaken,      // this panel holds the core now
  kLastWords,  // a core that ended while no panel ran: its lines were sent
  kUnheld,     // a live core could not be taken: recorded as unreachable
};

// On the loop, with what search_kept_cores() found: confirms and records a
// taken core (adopt_core), its keeper staying as this panel's, and sends its
// kept lines and then everything it writes to `app` as "vpn-log" events. Last words: sends the
// lines, tells `ended` and lets the keeper go. A live core that was not handed over is recorded as
// unreachable, so no second core starts beside it; that record goes when a
// search finds nothing any more.
FoundCore take_over_found(const AppHandle& app, StateMutex& state, TakeoverScan scan,
                          StatusObserver* observer, CoreSupervisor* supervisor,
                          const std::function<void(const CoreOffer&)>& ended,
                          const ThreadStarter& start_thread = start_detached_thread);

// Both steps at once, for a caller that may block (tests, tools).
FoundCore take_over_kept_core(const AppHandle& app, StateMutex& state, StatusObserver* observer,
                              CoreSupervisor* supervisor,
                              const ThreadStarter& start_thread = start_detached_thread);

}  // namespace tarno
