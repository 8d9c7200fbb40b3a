#include "base/background_queue.h"

#include <utility>

namespace tarno {

BackgroundQueue::BackgroundQueue(Post post)
    : post_(std::move(post)), thread_([this] { work_loop(); }) {}

BackgroundQueue::~BackgroundQueue() { close(); }

void BackgroundQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  // `dropped` goes here, on the thread that owns what the jobs' callbacks hold.
}

void BackgroundQueue::enqueue(std::function<void()> work) {
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(work));
      queued = true;
    }
  }
  if (queued) wake_.notify_one();
  // A closed queue drops `work` here, outside the lock.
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
