#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "vpn/vpn_state.h"

namespace tarno {

// The command line's view of a tunnel that a keeper holds while no panel
// runs. Both ask the keepers under `socket_dir` with the take-over's
// deadlines, so neither waits long on a keeper that does not answer.

// The status of the core a keeper holds (running, its mode and uptime),
// asked without taking it; a live core whose keeper does not answer is
// reported stopped with its unreachable_core text; nullopt when no keeper
// holds a live core.
std::optional<VpnStatus> kept_core_status(const std::string& socket_dir);

// Takes the core a keeper holds over and stops it as the panel does (SIGTERM,
// the grace, SIGKILL), reading its output meanwhile; the keeper ends once
// the core has. False when no keeper holds a live core; the error says why
// the core could not be taken or stopped, and a stop that fails or is
// interrupted leaves the core kept.
Result<bool> disconnect_kept_core(const std::string& socket_dir);

}  // namespace tarno
