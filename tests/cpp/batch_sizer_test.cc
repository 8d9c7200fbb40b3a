/*
 * Feeds BatchSizer pairs of batch size and measured page time, and checks the size it proposes
 * next. Each case starts with a new sizer, so its batches are the whole history.
 */
#include "events/batch_sizer.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tarno {
namespace {

constexpr size_t KiB = 1024;

// In ShrinksWhenThePageSlows, 23405 is 64 KiB * 4 / 11.2, where 11.2 ms weighs the times 4 and 40
// four to one: one slow batch shrinks the next without setting its size alone.
TEST(BatchSizer, SizesBatchesToWhatThePageRunsInTheTarget) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, double>> batches;  // bytes, ms the page ran
    size_t expected;
  };
  // Limits 16 KiB to 512 KiB, target 4 ms.
  const Case cases[] = {
      {"StartsAtTheSmallest", {}, 16 * KiB},
      {"TinyBatchesSayNothing", {{1 * KiB, 50.0}, {3 * KiB, 0.0}}, 16 * KiB},
      {"SettlesOnTheTarget", {{16 * KiB, 1.0}, {32 * KiB, 2.0}, {64 * KiB, 4.0}}, 64 * KiB},
      {"AtMostDoublesPerBatch", {{16 * KiB, 0.0}}, 32 * KiB},
      {"DoublesFromItsOwnSizeNotTheBatch", {{16 * KiB, 0.0}, {16 * KiB, 0.0}}, 64 * KiB},
      {"ShrinksWhenThePageSlows", {{64 * KiB, 4.0}, {64 * KiB, 40.0}}, 23405},
      {"NeverBelowTheSmallest", {{64 * KiB, 1000.0}}, 16 * KiB},
      {"NeverAboveTheLargest", std::vector<std::pair<size_t, double>>(7, {64 * KiB, 0.5}),
       512 * KiB},
  };
  for (const Case& c : cases) {
    BatchSizer sizer(16 * KiB, 512 * KiB, BatchSizer::Duration(4.0));
    for (const auto& [bytes, ms] : c.batches) sizer.record(bytes, BatchSizer::Duration(ms));
    EXPECT_EQ(sizer.next_bytes(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tarno
