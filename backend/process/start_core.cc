/*
 * Both functions pass a callback to the state's with_state and return its result, a fixed error;
 * the state and the other arguments are not read.
 */
#include "process/start_core.h"

namespace tarno {

Result<void> start_client(const AppHandle&, StateMutex& state, const std::string&,
                          const std::string&, bool) {
  return state.with_state([](VpnState&) -> Result<void> { return Error{"not implemented"}; });
}

Result<void> start_server(const AppHandle&, StateMutex& state, const std::string&,
                          const std::string&, const std::string&, bool) {
  return state.with_state([](VpnState&) -> Result<void> { return Error{"not implemented"}; });
}

}  // namespace tarno
