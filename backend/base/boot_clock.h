#pragma once

#include <chrono>
#include <cstdint>

namespace tarno {

// A steady clock that goes on counting while the machine is suspended
// (CLOCK_BOOTTIME): for waits of hours that a laptop's sleep must not
// stretch. std::chrono::steady_clock stops during a suspend. Any thread.
struct BootClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

}  // namespace tarno
