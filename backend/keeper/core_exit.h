#pragma once

#include <optional>

namespace tarno {

// The wait status of a process that has ended, for a holder of its pidfd
// that is not its parent: from the system's record of the exit where it
// keeps one for every pidfd holder, else from the process's entry while it
// is still there to be reaped. nullopt when neither has it (yet).
std::optional<int> ended_wait_status(int pidfd, int pid);

}  // namespace tarno
