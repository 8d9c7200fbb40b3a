#include "base/boot_clock.h"

#include <time.h>

#include <cstdlib>

namespace tarno {

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  // CLOCK_BOOTTIME exists since Linux 2.6.39; should it ever be refused, the
  // monotonic clock is the next best (it only stops during a suspend). A
  // kernel with neither cannot run this program.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0 && ::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    std::abort();
  }
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace tarno
