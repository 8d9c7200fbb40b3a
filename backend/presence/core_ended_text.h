#pragma once

#include <cstdint>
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

// The same for the first end of a drop that a reconnection follows, with
// " Reconnecting in N s." after the body; said once per drop, not per try.
NotificationText core_dropped_text(std::string_view mode, std::optional<int> wait_status,
                                   std::uint64_t seconds);

// A failure the user acts on, told as a notification: `text` is the body,
// under the title of a dropped connection.
NotificationText failure_notice_text(const std::string& text);

// For a core that ended while no panel ran, as its keeper recorded it:
// "The tunnel ended at 14:05 while the panel was closed (exit status 3)";
// the date is added for another day.
NotificationText ended_while_closed_text(std::optional<int> wait_status, std::int64_t unix_seconds);

}  // namespace tarno
