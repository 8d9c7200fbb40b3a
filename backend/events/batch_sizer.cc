#include "events/batch_sizer.h"

#include <algorithm>

namespace tarno {
namespace {

// Smaller batches say more about the evaluation's fixed cost and the clock's
// resolution than about the cost per byte.
constexpr size_t kJudgeFromBytes = 4 * 1024;
// The page's clock may be coarse; a batch is never taken to run quicker than this.
constexpr double kClockResolutionMs = 0.1;
// Weight of the newest batch in the smoothed cost.
constexpr double kNewWeight = 0.2;

}  // namespace

BatchSizer::BatchSizer(size_t min_bytes, size_t max_bytes, Duration target)
    : min_bytes_(min_bytes), max_bytes_(max_bytes), target_(target), next_bytes_(min_bytes) {}

void BatchSizer::record(size_t bytes, Duration ran) {
  if (bytes < kJudgeFromBytes) return;
  const double cost = std::max(ran.count(), kClockResolutionMs) / static_cast<double>(bytes);
  ms_per_byte_ = ms_per_byte_ == 0 ? cost : (1 - kNewWeight) * ms_per_byte_ + kNewWeight * cost;
  // Grow step by step: one batch judged too cheap must not make the next one huge.
  const double wanted =
      std::min(target_.count() / ms_per_byte_, 2.0 * static_cast<double>(next_bytes_));
  next_bytes_ = static_cast<size_t>(
      std::clamp(wanted, static_cast<double>(min_bytes_), static_cast<double>(max_bytes_)));
}

}  // namespace tarno
