#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.h"

namespace tarno {

// A keygen run that has not exited by then is killed: a core that never
// returns must not hold up the caller (a queue of its own in the program, the
// window's thread where there is none) for good.
inline constexpr std::chrono::milliseconds kKeygenTimeLimit{10'000};
// How long to keep reading after keygen has exited, for output still in its
// pipes; a child it left behind may hold them open far longer.
inline constexpr std::chrono::milliseconds kKeygenExitGrace{200};

// Of keygen's standard output at most this much is kept (the key is taken
// from it); of its standard error, whose first line names a failure, this
// much. The rest is read and dropped: a core printing without end must not
// fill the memory, nor wait on a full pipe.
inline constexpr std::size_t kKeygenOutputLimit = 64 * 1024;
inline constexpr std::size_t kKeygenErrorLimit = 1024;

struct KeygenLimits {
  std::chrono::milliseconds time_limit = kKeygenTimeLimit;
  std::chrono::milliseconds exit_grace = kKeygenExitGrace;
};

// Runs `{tarno_bin()} keygen` and returns its trimmed standard output,
// whatever the exit status. When that is empty the reply is the error
// "{program} keygen printed no key (exit status N): {first line of its
// standard error}". Blocks the calling thread until keygen has exited (or the
// limit is hit).
Result<std::string> generate_key();

// The same with an explicit program and limits; error texts name `program`.
Result<std::string> run_keygen(const std::string& program, const KeygenLimits& limits = {});

}  // namespace tarno
