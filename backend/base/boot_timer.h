#pragma once

#include "base/boot_clock.h"
#include "base/unique_fd.h"

namespace tarno {

// Wakes a poll() loop at a time of BootClock: a timerfd on CLOCK_BOOTTIME,
// so a suspend does not stretch the wait (poll()'s own timeout runs on the
// monotonic clock, which stops while the machine sleeps). Its descriptor
// is readable once the time has come, at once when it already has. One
// thread.
class BootTimer {
 public:
  BootTimer() = default;  // no timer until open()

  // 0, or the errno of the kernel's refusal (out of descriptors).
  int open();
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Rings at `when`, in place of any earlier time: 0, or an errno.
  int ring_at(BootClock::time_point when);

  // Silences a ring that has come, so poll() waits again.
  void clear();

 private:
  UniqueFd fd_;
};

}  // namespace tarno
