/*
 * Counts page deaths in a sliding window: after deaths at 0 and 30 s, one at 59 s is refused a
 * reload, one at 60 s is allowed it.
 */
#include "presence/page_crash_budget.h"

namespace tarno {

bool PageCrashBudget::allows_reload_after_death(Clock::time_point now) {
  while (!deaths_.empty() && now - deaths_.front() >= kWindow) deaths_.pop_front();
  deaths_.push_back(now);
  return static_cast<int>(deaths_.size()) < kMaxDeaths;
}

}  // namespace tarno
