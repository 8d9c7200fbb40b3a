/*
 * Turns the supervisor's callback-driven stop into a blocking call: the supervisor works on a
 * private loop, which runs until the callback has filled `outcome`.
 */
#include "vpn/stop_core.h"

#include <optional>

#include "process/poll_loop.h"
#include "vpn/core_supervisor.h"

namespace tarno {

Result<void> stop_vpn(const AppHandle& app, StateMutex& state, StatusObserver* observer) {
  PollLoop loop;
  // The observer is borrowed for this call only.
  const StatusObserverHandle borrowed(observer, [](StatusObserver*) {});
  // Declared after `loop` and `borrowed`, so it is destroyed before both.
  CoreSupervisor supervisor(state, app, borrowed, loop, /*watch_ends=*/false);
  std::optional<Result<void>> outcome;
  supervisor.stop([&](Result<void> r) { outcome = std::move(r); });
  loop.run_until([&] { return outcome.has_value(); });
  return outcome ? std::move(*outcome)
                 : Result<void>(Error{"internal error: the stop never ended"});
}

}  // namespace tarno
