#include "base/background_queue.h"

#include <utility>

namespace tarno {

BackgroundQueue::BackgroundQueue(Post post)
    : post_(std::move(post)), thread_([this] { work_loop(); }) {}

BackgroundQueue::~BackgroundQueue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_one();
  thread_.join();
  // `dropped` goes here, on the thread that owns what the jobs' callbacks hold.
}

void BackgroundQueue::enqueue(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void BackgroundQueue::work_loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      work = std::move(jobs_.front());
      jobs_.pop_front();
    }
    work();
  }
}

}  // namespace tarno
