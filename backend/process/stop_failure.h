#pragma once

#include <sys/types.h>

#include <string>

#include "text/os_error.h"

namespace tarno {

// "Failed to stop tarno (pid 4242): Operation not permitted (os error 1)":
// the core could not be signalled, so nothing waits for it.
inline std::string stop_failure_text(pid_t pid, int err) {
  return "Failed to stop tarno (pid " + std::to_string(pid) + "): " + os_error_text(err);
}

}  // namespace tarno
