#pragma once

// Every deadline a test waits against, scaled by one factor: a loaded
// machine (or a soak run) raises TARNO_TEST_TIME_SCALE instead of each test
// growing a constant of its own.

#include <chrono>
#include <cstdlib>
#include <string>

namespace tarno::testing {

// The factor from TARNO_TEST_TIME_SCALE (a number >= 1); 1 when unset or unreadable.
inline double time_scale() {
  const char* text = std::getenv("TARNO_TEST_TIME_SCALE");
  if (text == nullptr) return 1.0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  return end != text && value >= 1.0 ? value : 1.0;
}

// `limit` stretched by the time scale.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(limit.count()) * time_scale()));
}

}  // namespace tarno::testing
