#include "base/boot_timer.h"

#include <errno.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tarno {

int BootTimer::open() {
  fd_.reset(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
  return fd_.valid() ? 0 : errno;
}

int BootTimer::ring_at(BootClock::time_point when) {
  // Zero would disarm the timer rather than ring it at once.
  const auto ns = std::max<std::int64_t>(when.time_since_epoch().count(), 1);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return ::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &spec, nullptr) == 0 ? 0 : errno;
}

void BootTimer::clear() {
  std::uint64_t rings = 0;
  // Nothing to read (EAGAIN) means nothing rang: silent already.
  while (::read(fd_.get(), &rings, sizeof rings) < 0 && errno == EINTR) {
  }
}

}  // namespace tarno
