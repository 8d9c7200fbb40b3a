/*
 * Checks when PageCrashBudget allows a reload after a death: not when it is the third within less
 * than sixty seconds. Each call records a death as well as answering, so the tests ask once per
 * death, in time order, on one budget. The times are counted from a made-up start, so nothing
 * waits for a real clock.
 */
#include "presence/page_crash_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarno {
namespace {

using namespace std::chrono_literals;
using Clock = PageCrashBudget::Clock;

struct BudgetCase {
  const char* name;
  std::vector<std::chrono::milliseconds> deaths;  // from a fixed start
  std::vector<bool> reloads;                      // the answer for each
};

class PageCrashBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(PageCrashBudgetTest, ReloadsUntilThreeDeathsFallWithinAMinute) {
  const BudgetCase& c = GetParam();
  PageCrashBudget budget;
  const Clock::time_point start = Clock::time_point{} + 1h;
  std::vector<bool> answers;
  for (auto at : c.deaths) answers.push_back(budget.allows_reload_after_death(start + at));
  EXPECT_EQ(answers, c.reloads);
}

// A death exactly 60 s old no longer counts. In SlidingWindow the death at 70 s finds the one at 0
// s expired and is only the second; at 100 s those at 50 s and 70 s still count, so it is the
// third.
INSTANTIATE_TEST_SUITE_P(
    Table, PageCrashBudgetTest,
    ::testing::Values(
        BudgetCase{"ThirdDeathAtOnce", {0ms, 10ms, 20ms}, {true, true, false}},
        BudgetCase{"ThirdJustInsideTheMinute", {0ms, 30s, 59'999ms}, {true, true, false}},
        BudgetCase{"FirstLeavesTheWindowAtSixtySeconds", {0ms, 30s, 60s}, {true, true, true}},
        BudgetCase{
            "SpreadOutNeverGivesUp", {0ms, 40s, 80s, 120s, 160s}, {true, true, true, true, true}},
        BudgetCase{"SlidingWindow", {0ms, 50s, 70s, 100s}, {true, true, true, false}}),
    [](const auto& info) { return info.param.name; });

TEST(PageCrashBudget, ReloadByTheUserStartsTheCountAgain) {
  PageCrashBudget budget;
  const Clock::time_point t = Clock::time_point{} + 1h;
  EXPECT_TRUE(budget.allows_reload_after_death(t));
  EXPECT_TRUE(budget.allows_reload_after_death(t + 1s));
  EXPECT_FALSE(budget.allows_reload_after_death(t + 2s));
  // The three deaths are only seconds old, yet two more reloads are allowed after this.
  budget.reset();
  EXPECT_TRUE(budget.allows_reload_after_death(t + 3s));
  EXPECT_TRUE(budget.allows_reload_after_death(t + 4s));
  EXPECT_FALSE(budget.allows_reload_after_death(t + 5s));
}

}  // namespace
}  // namespace tarno
