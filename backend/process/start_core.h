#pragma once

#include <string>

#include "bridge/event_sink.h"
#include "bridge/result.h"
#include "state/vpn_state.h"

namespace tarno {

// Starts the core as a client: `{tarno} client --server S --auth-key K [--full-tunnel]`.
Result<void> start_client(const AppHandle& app, StateMutex& state, const std::string& server,
                          const std::string& auth_key, bool full_tunnel);

// Starts the core as a server:
// `{tarno} server --listen L --tun-ip T --keys-file F [--nat]`.
Result<void> start_server(const AppHandle& app, StateMutex& state, const std::string& listen,
                          const std::string& tun_ip, const std::string& keys_file, bool nat);

}  // namespace tarno
