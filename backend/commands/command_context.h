#pragma once

#include <functional>
#include <memory>

#include "base/background_queue.h"
#include "base/event_sink.h"
#include "base/one_at_a_time.h"
#include "commands/failure_notice.h"
#include "commands/save_path_chooser.h"
#include "core_access/core_check.h"
#include "core_access/grant_request.h"
#include "keyring/auth_key_vault.h"
#include "settings/settings_store.h"
#include "vpn/core_supervisor.h"
#include "vpn/reconnector.h"
#include "vpn/status_observer.h"
#include "vpn/vpn_state.h"

namespace tarno {

// The values the bridge injects into commands: the application handle, the
// managed state and, where the shell has other views of the status, their
// observer; where commands run on an event loop, the supervisor that watches
// and stops the core on it (without one, stop_vpn blocks until the core has
// ended); the program's own settings; the reconnection cycle; and where the
// auth key is kept; the shell's save dialog where there is one; and the
// queues that take the keys file's work, key generation and the program's own
// files (settings, autostart entry, a saved log) off the loop's thread
// (without them those commands answer before they return). All live for the
// whole run.
struct CommandContext {
  AppHandle app;
  StateMutex& state;
  StatusObserverHandle observer = nullptr;
  std::shared_ptr<CoreSupervisor> supervisor = nullptr;
  SettingsStore* settings = nullptr;   // none where no command needs them
  Reconnector* reconnector = nullptr;  // none: no reconnection
  AuthKeyVault* auth_keys = nullptr;   // none: the key is never kept
  SavePathChooser* save_chooser = nullptr;
  BackgroundQueue* keys_file_queue = nullptr;  // one queue: replies keep their order
  BackgroundQueue* keygen_queue = nullptr;
  // Where a core's start awaits its keeper's answer; none: on the caller's
  // thread.
  BackgroundQueue* core_start_queue = nullptr;
  // Every use of `settings` goes here, so the store is used on one thread.
  BackgroundQueue* files_queue = nullptr;
  // Where the keyring's failures outside a call are kept for the Settings
  // page (get_keyring's "failure"); none: standard error alone tells them.
  FailureNotice* keyring_failure = nullptr;
  // Keeping a key (the switch read, then the store) and changing "Remember
  // the auth key" (the removal, then the switch written) take turns here, so
  // no key is stored once the switch is off. The loop's thread only.
  std::shared_ptr<OneAtATime> auth_key_turns = std::make_shared<OneAtATime>();
  // The core's check and its grant, each on a queue of its own: a core on a
  // slow file system or an authorisation dialog waiting for the user holds
  // up nothing else.
  BackgroundQueue* core_check_queue = nullptr;
  BackgroundQueue* grant_queue = nullptr;
  const CoreCheckSources* core_check_sources = nullptr;  // none: the running system
  const GrantPrograms* grant_programs = nullptr;         // none: no grant
};

// Runs `job` on the context's files queue and hands its result to `done` on
// the loop's thread; without a queue, both now.
template <typename T>
void on_files_queue(const CommandContext& c, std::function<T()> job, std::function<void(T)> done) {
  if (!c.files_queue) return done(job());
  c.files_queue->run<T>(std::move(job), std::move(done));
}

}  // namespace tarno
