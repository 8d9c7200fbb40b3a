#pragma once

#include <string>

#include "commands/command_context.h"

namespace tarno {

// What a start by the user leaves behind once its core has run a while (or
// was ended by a stop before: see CoreSupervisor::when_settled), as the Settings page's
// switches say: the Connect page's fields in the settings file ("Remember the
// connection"; the other mode's fields stay as they were) and, for a client,
// the auth key in the vault ("Remember the auth key"). The files are written
// on the files queue, the vault is asked on the loop's thread afterwards, and
// the copy of the key held meanwhile is wiped. Nothing here fails the start:
// a failure is one line on standard error, without the key, and is kept for
// the Settings page (and told to the desktop) through the context's keyring
// failure notice; a later success ends it.
void remember_client_start(const CommandContext& c, const std::string& server,
                           const std::string& auth_key, bool full_tunnel);
void remember_server_start(const CommandContext& c, const std::string& listen,
                           const std::string& tun_ip, const std::string& keys_file, bool nat);

// After set_setting changed `name` to `value`: a reconnection follows the
// switch at once. (Switching "Remember the auth key" off removes the kept keys
// before the change is written: see set_setting.)
void apply_setting(const CommandContext& c, std::string_view name, bool value);

}  // namespace tarno
