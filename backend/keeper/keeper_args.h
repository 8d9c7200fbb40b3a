#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tarno {

// The keeper's descriptors, at fixed numbers in the new process.
inline constexpr int kKeeperStdoutFd = 3;
inline constexpr int kKeeperStderrFd = 4;
inline constexpr int kKeeperPidFd = 5;
inline constexpr int kKeeperPanelFd = 6;
// This user's claim to a core (core_claim.h), when the panel holds it.
inline constexpr int kKeeperClaimFd = 7;

// The keeper's command line after the program:
// [--pid N] --mode client|server --started-ns T [--socket-dir DIR]
// Without --pid the keeper starts the core itself (what to run comes on the
// panel's socket) and is its parent; with it, it keeps a running core given
// as descriptors 3 to 5, and the claim as 7 when the panel holds it.
struct KeeperArgs {
  pid_t pid = 0;  // 0: the keeper starts the core
  std::string mode;
  std::int64_t started_ns = 0;
  std::optional<std::string> socket_dir;
};

std::vector<std::string> keeper_command_line(const KeeperArgs& args);
Result<KeeperArgs> parse_keeper_args(const std::vector<std::string>& argv);

}  // namespace tarno
