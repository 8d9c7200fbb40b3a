#pragma once

#include <chrono>
#include <cstddef>

namespace tarno {

// Chooses how much payload the next batch of events carries. The page runs a
// batch's handlers on its one thread, and its calls wait meanwhile, so each
// batch should run for about `target`; yet batches must be large enough that
// the cost of each evaluation does not cap the rate. The page reports how long
// each batch ran; the sizer keeps a smoothed cost per byte and sizes the next
// batch to the target, within [min_bytes, max_bytes].
//
// Not thread-safe: used by the delivering thread only.
class BatchSizer {
 public:
  using Duration = std::chrono::duration<double, std::milli>;

  static constexpr size_t kDefaultMinBytes = 16 * 1024;
  // The page draws what a batch brought in its next frame, a cost the
  // handlers' time does not show (long lines are dear to lay out); this
  // bounds it while short lines still pass at several hundred thousand a second.
  static constexpr size_t kDefaultMaxBytes = 128 * 1024;
  static constexpr Duration kDefaultTarget{4.0};

  explicit BatchSizer(size_t min_bytes = kDefaultMinBytes, size_t max_bytes = kDefaultMaxBytes,
                      Duration target = kDefaultTarget);

  size_t next_bytes() const { return next_bytes_; }

  // A batch of `bytes` ran for `ran` in the page.
  void record(size_t bytes, Duration ran);

 private:
  const size_t min_bytes_;
  const size_t max_bytes_;
  const Duration target_;
  double ms_per_byte_ = 0;  // 0 until the first batch big enough to judge
  size_t next_bytes_;
};

}  // namespace tarno
