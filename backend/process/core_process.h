#pragma once

#include <sys/types.h>

#include <optional>

#include "base/unique_fd.h"

namespace tarno {

// The running core, held as a pidfd so that a pid the system has handed to
// another process since is never signalled. Either our own child (spawned
// here: it is reaped here and its exit status is known) or a core adopted
// from another process (the keeper that started it): that one is signalled
// and seen to end through the pidfd, and its exit status is what its parent
// reports (report_end).
// Destroying the handle closes the pidfd; it neither signals nor waits.
// Not thread-safe; owned by one user at a time.
class CoreProcess {
 public:
  CoreProcess() = default;
  CoreProcess(CoreProcess&&) noexcept = default;
  CoreProcess& operator=(CoreProcess&&) noexcept = default;
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;
  ~CoreProcess() = default;

  // Our child `pid`, spawned and not reaped yet, so the pid still names it.
  // Returns 0, or the errno of a failed pidfd_open (nothing is held then).
  static int own_child(pid_t pid, CoreProcess* out);
  // A core that is not our child, given as a pidfd that refers to it and its
  // pid (for messages; never used to signal or wait).
  static CoreProcess adopted(UniqueFd pidfd, pid_t pid);

  // A new pidfd for `pid`; invalid (with errno set) when it cannot be had.
  // Only a child not yet reaped is sure to be the process meant.
  static UniqueFd open_pidfd(pid_t pid);

  pid_t pid() const { return pid_; }
  // Readable once the process has ended; for watching on a loop.
  int pidfd() const { return pidfd_.get(); }
  bool is_child() const { return is_child_; }
  bool ended() const { return ended_; }
  // As waitpid() reports it, once our child has been reaped; never for an
  // adopted core, nor when the system could not tell.
  std::optional<int> wait_status() const { return wait_status_; }

  // For an adopted core: its parent has reported its end, with the wait
  // status when it knew it. Our own child is reaped here instead.
  void report_end(std::optional<int> wait_status) {
    if (is_child_) return;
    ended_ = true;
    end_reported_ = true;
    wait_status_ = wait_status;
  }
  bool end_reported() const { return end_reported_; }

  // Sends `signal` through the pidfd. Returns 0 or the errno (ESRCH once the
  // process has ended, EPERM when we may not signal it).
  int send_signal(int signal) const;
  // Without blocking: true once the process has ended. Reaps our child.
  bool try_reap();
  // Blocks until the process has ended (and reaps our child). Returns 0 or
  // an errno.
  int wait();

 private:
  bool pidfd_readable(int timeout_ms) const;

  UniqueFd pidfd_;
  pid_t pid_ = -1;
  bool is_child_ = false;
  bool ended_ = false;
  bool end_reported_ = false;
  std::optional<int> wait_status_;
};

}  // namespace tarno
