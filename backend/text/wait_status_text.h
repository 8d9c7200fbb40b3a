#pragma once

#include <optional>
#include <string>

namespace tarno {

// How a process ended, from its status as waitpid() reported it: "exit
// status 3", "killed by signal 9"; "exit status unknown" without a status
// (a process that was not our child); "" for a status that says neither.
std::string wait_status_text(std::optional<int> wait_status);

}  // namespace tarno
