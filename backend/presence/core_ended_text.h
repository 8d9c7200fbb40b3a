#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarno {

// The desktop notification for a core that ended by itself.
struct NotificationText {
  std::string title;
  std::string body;
};

// For the core recorded as running in `mode` that ended with `wait_status`
// (as waitpid() reported it), e.g. "The client core stopped by itself (exit
// status 3)." or "... (killed by signal 9)."; without a status (a core that
// was not our child) "... (exit status unknown)."
NotificationText core_ended_text(std::string_view mode, std::optional<int> wait_status);

}  // namespace tarno
