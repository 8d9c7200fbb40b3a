/*
 * Puts a raw wait status into words, checking that one exists before the wait macros take it
 * apart.
 */
#include "text/wait_status_text.h"

#include <sys/wait.h>

namespace tarno {

std::string wait_status_text(std::optional<int> wait_status) {
  if (!wait_status) return "exit status unknown";
  if (WIFEXITED(*wait_status)) return "exit status " + std::to_string(WEXITSTATUS(*wait_status));
  if (WIFSIGNALED(*wait_status))
    return "killed by signal " + std::to_string(WTERMSIG(*wait_status));
  // Reached by a stopped or continued child, for example.
  return "";
}

}  // namespace tarno
