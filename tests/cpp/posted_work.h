#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "base/background_queue.h"
#include "test_deadline.h"

namespace tarno::testing {

// Stands in for the loop's thread: what the queue posts waits here until
// the test runs it.
class PostedWork {
 public:
  BackgroundQueue::Post post() {
    return [this](std::function<void()> f) {
      {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(f));
      }
      arrived_.notify_all();
    };
  }

  // Runs what has been posted once `count` functions are there.
  bool run(size_t count) {
    std::vector<std::function<void()>> ready;
    {
      std::unique_lock lock(mutex_);
      if (!arrived_.wait_for(lock, scaled(std::chrono::seconds(10)),
                             [&] { return posted_.size() >= count; }))
        return false;
      ready.swap(posted_);
    }
    for (auto& f : ready) f();
    return true;
  }

  size_t waiting() {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace tarno::testing
