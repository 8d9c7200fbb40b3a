#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace tarno {

// A keygen run that has not exited by then is killed: the command runs on the
// window's thread, and a core that never returns must not freeze the window.
inline constexpr std::chrono::milliseconds kKeygenTimeLimit{10'000};
// How long to keep reading after keygen has exited, for output still in its
// pipes; a child it left behind may hold them open far longer.
inline constexpr std::chrono::milliseconds kKeygenExitGrace{200};

struct KeygenLimits {
  std::chrono::milliseconds time_limit = kKeygenTimeLimit;
  std::chrono::milliseconds exit_grace = kKeygenExitGrace;
};

// Runs `{tarno_bin()} keygen` and returns its trimmed standard output.
// Blocks the calling thread until keygen has exited (or the limit is hit).
Result<std::string> generate_key();

// The same with an explicit program and limits; error texts name `program`.
Result<std::string> run_keygen(const std::string& program, const KeygenLimits& limits = {});

}  // namespace tarno
