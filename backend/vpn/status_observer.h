#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace tarno {

// Told of every change of the recorded core that the backend knows of, for
// views of the status beyond the page (the page hears "vpn-status"). Called
// with the state mutex held, once per change and in the order of the
// changes: by the VPN commands on their own thread, and by the
// CoreSupervisor on its loop when a stop ends or the core ends by itself. An
// implementation must return quickly and must not call the commands.
class StatusObserver {
 public:
  virtual ~StatusObserver() = default;

  // A start command recorded a new core running in `mode`.
  virtual void core_started(std::string_view mode) = 0;
  // stop_vpn emptied the record (also when nothing was recorded).
  virtual void core_stopped() = 0;
  // The core recorded for `mode` ended by itself and the record was emptied;
  // `wait_status` is as waitpid() reported it, or none when unknown (a core
  // that is not our child).
  virtual void core_ended(std::string_view mode, std::optional<int> wait_status) = 0;
};

using StatusObserverHandle = std::shared_ptr<StatusObserver>;

}  // namespace tarno
