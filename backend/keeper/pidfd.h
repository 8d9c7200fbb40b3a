#pragma once

#include <sys/types.h>

#include <optional>

#include "base/unique_fd.h"

namespace tarno {

// A pidfd of `pid` (close-on-exec); invalid with errno set when the system
// refuses. Only safe for a pid that cannot have been reused meanwhile: a
// child not yet reaped.
UniqueFd open_pidfd(pid_t pid);

// The pid a pidfd refers to, from /proc/self/fdinfo: nullopt when `fd` is
// no pidfd, -1 once that process has been reaped.
std::optional<pid_t> pidfd_pid(int fd);

}  // namespace tarno
