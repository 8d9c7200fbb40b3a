/*
 * Passes a callback to with_state and returns its fixed error.
 */
#include "process/stop_core.h"

namespace tarno {

Result<void> stop_vpn(const AppHandle&, StateMutex& state) {
  return state.with_state([](VpnState&) -> Result<void> { return Error{"not implemented"}; });
}

}  // namespace tarno
