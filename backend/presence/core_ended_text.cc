/*
 * Words the notifications for a tunnel or core that has ended. A wait status becomes a bracketed
 * suffix through how_it_ended, and core_dropped_text extends the body that core_ended_text builds
 * with the wait before reconnecting.
 */
#include "presence/core_ended_text.h"

#include <ctime>

#include "app/identity.h"
#include "presence/status_view.h"
#include "text/wait_status_text.h"

namespace tarno {
namespace {

// " (exit status 3)", " (killed by signal 9)", " (exit status unknown)", or
// nothing for a status that says neither.
std::string how_it_ended(std::optional<int> status) {
  const std::string text = wait_status_text(status);
  return text.empty() ? "" : " (" + text + ")";
}

// "14:05" today, "2026-12-14 23:50" on another day, in local time.
std::string local_time(std::int64_t unix_seconds) {
  const std::time_t when = static_cast<std::time_t>(unix_seconds);
  const std::time_t now = std::time(nullptr);
  std::tm at{}, today{};
  if (!::localtime_r(&when, &at) || !::localtime_r(&now, &today)) return "an unknown time";
  // The day of the year repeats: 1 March is tm_yday 59 in both 2025 and 2026, so the year must
  // match too.
  const bool same_day = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
  char text[32];
  // strftime returns 0 when the text does not fit, and the buffer's contents are then unspecified.
  if (std::strftime(text, sizeof text, same_day ? "%H:%M" : "%Y-%m-%d %H:%M", &at) == 0) {
    return "an unknown time";
  }
  return text;
}

}  // namespace

NotificationText ended_while_closed_text(std::optional<int> wait_status,
                                         std::int64_t unix_seconds) {
  std::string how = how_it_ended(wait_status);
  // This notice always carries a suffix, whereas core_ended_text leaves it out when the status
  // says nothing.
  if (how.empty()) how = " (exit status unknown)";
  return {std::string(kWindowTitle) + " disconnected",
          "The tunnel ended at " + local_time(unix_seconds) + " while the panel was closed" + how};
}

NotificationText core_ended_text(std::string_view mode, std::optional<int> wait_status) {
  // An empty mode gives "The core stopped by itself", with no doubled space.
  const std::string core = mode.empty() ? "core" : std::string(mode) + " core";
  return {std::string(kWindowTitle) + " disconnected",
          "The " + core + " stopped by itself" + how_it_ended(wait_status) + "."};
}

NotificationText failure_notice_text(const std::string& text) {
  return {std::string(kWindowTitle) + " disconnected", text};
}

NotificationText core_dropped_text(std::string_view mode, std::optional<int> wait_status,
                                   std::uint64_t seconds) {
  // This body already ends with a full stop, so the reconnection text follows as a sentence of its
  // own.
  NotificationText text = core_ended_text(mode, wait_status);
  // Appended piece by piece: GCC 12's -Wrestrict misreads `" " + string&&`
  // in optimised builds.
  text.body += ' ';
  text.body += reconnecting_text(seconds);
  text.body += '.';
  return text;
}

}  // namespace tarno
