// The timer that ends waits of hours: on the clock a suspend does not stop.
#include "base/boot_timer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <string>

namespace tarno {
namespace {

using namespace std::chrono_literals;

bool rang(const BootTimer& timer) {
  pollfd p{timer.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// The kernel names a timerfd's clock in its fdinfo: a timer on the
// monotonic clock would wait out a suspend on top of its time.
TEST(BootTimer, CountsOnTheClockThatGoesOnDuringASuspend) {
  BootTimer timer;
  ASSERT_EQ(timer.open(), 0);
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(timer.fd()));
  std::string word;
  long clock = -1;
  while (info >> word) {
    if (word == "clockid:") info >> clock;
  }
  EXPECT_EQ(clock, CLOCK_BOOTTIME);
}

// A time already past stands for a suspend that outlasted the wait: the
// timer rings at once. One still ahead keeps it silent; each new time
// replaces the last, and a ring once cleared is gone.
TEST(BootTimer, RingsOnceItsTimeHasComeAndNotBefore) {
  BootTimer timer;
  ASSERT_EQ(timer.open(), 0);
  EXPECT_FALSE(rang(timer)) << "a timer never set is silent";
  const struct {
    const char* name;
    BootClock::duration from_now;
    bool rings;
  } steps[] = {
      {"an hour ahead", 1h, false},
      {"a day past", -24h, true},
      {"the start of the clock", -BootClock::now().time_since_epoch(), true},
      {"a day ahead again", 24h, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(timer.ring_at(BootClock::now() + step.from_now), 0);
    EXPECT_EQ(rang(timer), step.rings);
    timer.clear();
    EXPECT_FALSE(rang(timer)) << "cleared";
  }
}

}  // namespace
}  // namespace tarno
