#include "process/core_process.h"

#include <errno.h>
#include <poll.h>
#include <sys/wait.h>

// This glibc's header declares its functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace tarno {

UniqueFd CoreProcess::open_pidfd(pid_t pid) { return UniqueFd(pidfd_open(pid, 0)); }

int CoreProcess::own_child(pid_t pid, CoreProcess* out) {
  UniqueFd fd = open_pidfd(pid);
  if (!fd.valid()) return errno;
  CoreProcess core;
  core.pidfd_ = std::move(fd);
  core.pid_ = pid;
  core.is_child_ = true;
  *out = std::move(core);
  return 0;
}

CoreProcess CoreProcess::adopted(UniqueFd pidfd, pid_t pid) {
  CoreProcess core;
  core.pidfd_ = std::move(pidfd);
  core.pid_ = pid;
  core.is_child_ = false;
  return core;
}

int CoreProcess::send_signal(int signal) const {
  if (ended_) return ESRCH;
  if (!pidfd_.valid()) return EBADF;
  return pidfd_send_signal(pidfd_.get(), signal, nullptr, 0) == 0 ? 0 : errno;
}

bool CoreProcess::pidfd_readable(int timeout_ms) const {
  pollfd p{pidfd_.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool CoreProcess::try_reap() {
  if (ended_) return true;
  if (!pidfd_.valid()) return false;
  if (is_child_) {
    // Our own unreaped child: its pid cannot have been reused.
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ended_ = true;
      wait_status_ = status;
      return true;
    }
    if (r == 0) return false;
    // Someone else reaped it (or the system refuses to tell): the pidfd
    // still says whether it has ended.
  }
  ended_ = pidfd_readable(0);
  return ended_;
}

int CoreProcess::wait() {
  while (!try_reap()) {
    if (!pidfd_.valid()) return EBADF;
    pollfd p{pidfd_.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace tarno
