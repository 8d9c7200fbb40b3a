#pragma once

#include <memory>

#include "base/event_sink.h"
#include "vpn/core_supervisor.h"
#include "vpn/status_observer.h"
#include "vpn/vpn_state.h"

namespace tarno {

// The values the bridge injects into commands: the application handle, the
// managed state and, where the shell has other views of the status, their
// observer; where commands run on an event loop, the supervisor that watches
// and stops the core on it (without one, stop_vpn blocks until the core has
// ended). All live for the whole run.
struct CommandContext {
  AppHandle app;
  StateMutex& state;
  StatusObserverHandle observer = nullptr;
  std::shared_ptr<CoreSupervisor> supervisor = nullptr;
};

}  // namespace tarno
