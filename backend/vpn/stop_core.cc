#include "vpn/stop_core.h"

namespace tarno {

Result<void> stop_vpn(const AppHandle& app, StateMutex& state_mutex, StatusObserver* observer) {
  return state_mutex.with_state([&](VpnState& state) -> Result<void> {
    if (state.child) {
      // SIGKILL alone, no grace period; the failures of kill and wait change
      // nothing about the outcome, so they are not looked at.
      state.child->kill();
      state.child->wait();
    }
    state.clear();
    if (app) app->emit(kVpnStatusEvent, status_json(VpnStatus{}));
    if (observer) observer->core_stopped();
    return {};
  });
}

}  // namespace tarno
