#pragma once

#include "base/event_sink.h"
#include "commands/save_path_chooser.h"
#include "vpn/status_observer.h"
#include "vpn/vpn_state.h"

namespace tarno {

// The values the bridge injects into commands: the application handle, the
// managed state and, where the shell has other views of the status, their
// observer, and the shell's save dialog where there is one. All live for the
// whole run.
struct CommandContext {
  AppHandle app;
  StateMutex& state;
  StatusObserverHandle observer = nullptr;
  SavePathChooser* save_chooser = nullptr;
};

}  // namespace tarno
