#include "base/file_lock.h"

#include <errno.h>
#include <sys/file.h>

#include <thread>

namespace tarno {

namespace {

int lock(int fd, int how, std::chrono::milliseconds limit) {
  // flock has no timeout of its own; a short poll keeps the wait bounded.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (flock(fd, how | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (std::chrono::steady_clock::now() >= deadline) return EWOULDBLOCK;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

int lock_exclusively(int fd, std::chrono::milliseconds limit) { return lock(fd, LOCK_EX, limit); }

int lock_shared(int fd, std::chrono::milliseconds limit) { return lock(fd, LOCK_SH, limit); }

}  // namespace tarno
