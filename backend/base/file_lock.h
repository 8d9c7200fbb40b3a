#pragma once

#include <chrono>

namespace tarno {

// How long a change waits for another process's change of the same file.
// Those hold their lock for a few writes and syncs; one holding it far
// longer is stuck, or not one of ours.
inline constexpr std::chrono::milliseconds kFileLockWait{10'000};

// Takes an exclusive lock (flock) on the file open as `fd`, waiting at most
// `limit` for another holder. Returns 0 or errno (EWOULDBLOCK when the wait
// ran out). The lock goes when the descriptor is closed.
int lock_exclusively(int fd, std::chrono::milliseconds limit = kFileLockWait);

// The same with a shared lock, for a reader: readers hold it together, a
// change waits for them and they for it.
int lock_shared(int fd, std::chrono::milliseconds limit = kFileLockWait);

}  // namespace tarno
