#pragma once

#include "app/app_context.h"
#include "settings/settings_store.h"
#include "vpn/vpn_state.h"

namespace tarno {

// The program as a desktop application: one instance per user session (it
// owns the application identifier on the session bus), whose command line
// later starts hand to it. The first start opens the window and the status
// icon; a later start raises that window and exits 0; --disconnect and
// --status act on the running instance. Without a session bus every start is
// its own instance, as before. Ends the process with the exit status, running
// nothing else at exit.
[[noreturn]] void run_desktop_app(const AppContext& context, StateMutex& state,
                                  SettingsStore& settings, int argc, char** argv);

}  // namespace tarno
