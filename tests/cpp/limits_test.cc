// The generated constants carry the figures of limits.json, each under its
// own name: a template that took one figure for another would pass every
// other test that uses the constants.
#include "base/limits.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace tarno {
namespace {

TEST(Limits, EachConstantHoldsItsFigureOfLimitsJson) {
  std::ifstream file(LIMITS_JSON_PATH);
  ASSERT_TRUE(file) << LIMITS_JSON_PATH;
  const nlohmann::json figures = nlohmann::json::parse(file);
  const struct {
    const char* name;
    long long constant;
  } cases[] = {
      {"log_lines", static_cast<long long>(limits::kLogLines)},
      {"stop_grace_ms", limits::kStopGrace.count()},
      {"last_words_hours", limits::kLastWordsKept.count()},
      {"settings_depth", static_cast<long long>(limits::kSettingsDepth)},
      {"reconnect_first_wait_s", limits::kReconnectFirstWait.count()},
      {"reconnect_longest_wait_s", limits::kReconnectLongestWait.count()},
      {"reconnect_steady_run_s", limits::kReconnectSteadyRun.count()},
      {"reconnect_failed_try_run_s", limits::kReconnectFailedTryRun.count()},
      {"reconnect_most_failed_tries", limits::kReconnectMostFailedTries},
  };
  EXPECT_EQ(figures.size(), std::size(cases)) << "a figure of limits.json without a constant";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(figures.contains(c.name));
    EXPECT_EQ(figures[c.name].get<long long>(), c.constant);
  }
}

}  // namespace
}  // namespace tarno
