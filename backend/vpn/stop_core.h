#pragma once

#include "base/event_sink.h"
#include "base/result.h"
#include "vpn/status_observer.h"
#include "vpn/vpn_state.h"

namespace tarno {

// Kills the recorded core (SIGKILL), reaps it, clears the state and announces
// the stopped status (and tells `observer`, when given). Succeeds also when
// nothing runs.
Result<void> stop_vpn(const AppHandle& app, StateMutex& state, StatusObserver* observer = nullptr);

}  // namespace tarno
