#pragma once

#include "base/event_sink.h"
#include "settings/settings_store.h"
#include "vpn/status_observer.h"
#include "vpn/vpn_state.h"

namespace tarno {

// The values the bridge injects into commands: the application handle, the
// managed state and, where the shell has other views of the status, their
// observer; and the program's own settings. All live for the whole run.
struct CommandContext {
  AppHandle app;
  StateMutex& state;
  StatusObserverHandle observer = nullptr;
  SettingsStore* settings = nullptr;  // none where no command needs them
};

}  // namespace tarno
