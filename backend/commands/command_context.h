#pragma once

#include "base/event_sink.h"
#include "vpn/vpn_state.h"

namespace tarno {

// The values the bridge injects into commands: the application handle and the
// managed state. Both live for the whole run.
struct CommandContext {
  AppHandle app;
  StateMutex& state;
};

}  // namespace tarno
