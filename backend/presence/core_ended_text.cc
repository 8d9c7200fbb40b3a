#include "presence/core_ended_text.h"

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

}  // namespace

NotificationText core_ended_text(std::string_view mode, std::optional<int> wait_status) {
  const std::string core = mode.empty() ? "core" : std::string(mode) + " core";
  return {std::string(kWindowTitle) + " disconnected",
          "The " + core + " stopped by itself" + how_it_ended(wait_status) + "."};
}

NotificationText failure_notice_text(const std::string& text) {
  return {std::string(kWindowTitle) + " disconnected", text};
}

NotificationText core_dropped_text(std::string_view mode, std::optional<int> wait_status,
                                   std::uint64_t seconds) {
  NotificationText text = core_ended_text(mode, wait_status);
  // Appended piece by piece: GCC 12's -Wrestrict misreads `" " + string&&`
  // in optimised builds.
  text.body += ' ';
  text.body += reconnecting_text(seconds);
  text.body += '.';
  return text;
}

}  // namespace tarno
