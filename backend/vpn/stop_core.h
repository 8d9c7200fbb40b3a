#pragma once

#include "base/event_sink.h"
#include "base/result.h"
#include "vpn/status_observer.h"
#include "vpn/vpn_state.h"

namespace tarno {

// stop_vpn for a caller without a command loop (tools, tests): the stop of
// CoreSupervisor (SIGTERM, up to 3 s, SIGKILL, reap, stopped "vpn-status"),
// run to its end on a loop of its own, so it blocks the calling thread. The
// program itself stops through its CoreSupervisor and never blocks.
Result<void> stop_vpn(const AppHandle& app, StateMutex& state, StatusObserver* observer = nullptr);

}  // namespace tarno
