#include "base/boot_clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

namespace tarno {
namespace {

std::chrono::nanoseconds read(clockid_t clock) {
  timespec ts{};
  EXPECT_EQ(::clock_gettime(clock, &ts), 0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The clock must be the boot-time one, not the monotonic clock that stops
// during a suspend: it lies between two readings of CLOCK_BOOTTIME, and
// never behind CLOCK_MONOTONIC.
TEST(BootClock, ReadsTheClockThatCountsSuspendedTime) {
  const auto before = read(CLOCK_BOOTTIME);
  const auto monotonic = read(CLOCK_MONOTONIC);
  const auto now = BootClock::now().time_since_epoch();
  const auto after = read(CLOCK_BOOTTIME);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GE(now, monotonic);
}

}  // namespace
}  // namespace tarno
