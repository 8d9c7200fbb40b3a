#include "presence/core_ended_text.h"

#include <sys/wait.h>

#include "app/identity.h"
#include "presence/status_view.h"

namespace tarno {
namespace {

// " (exit status 3)", " (killed by signal 9)", " (exit status unknown)", or
// nothing for a status that says neither.
std::string how_it_ended(std::optional<int> status) {
  if (!status) return " (exit status unknown)";
  const int wait_status = *status;
  if (WIFEXITED(wait_status))
    return " (exit status " + std::to_string(WEXITSTATUS(wait_status)) + ")";
  if (WIFSIGNALED(wait_status))
    return " (killed by signal " + std::to_string(WTERMSIG(wait_status)) + ")";
  return "";
}

}  // namespace

NotificationText core_ended_text(std::string_view mode, std::optional<int> wait_status) {
  const std::string core = mode.empty() ? "core" : std::string(mode) + " core";
  return {std::string(kWindowTitle) + " disconnected",
          "The " + core + " stopped by itself" + how_it_ended(wait_status) + "."};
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
