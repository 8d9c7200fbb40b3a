#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tarno {

// Runs jobs one at a time, in the order they were queued, on a thread of its
// own, and hands each result to its `done` on the loop's thread through
// `post`. Work that may take long (a large file, a child process) runs here so
// that the loop's thread stays free for the window and the other calls; one
// thread keeps the results in the order the jobs were asked for.
class BackgroundQueue {
 public:
  // Runs a function on the loop's thread; callable from any thread.
  using Post = std::function<void(std::function<void()>)>;

  explicit BackgroundQueue(Post post);
  // Closes the queue.
  ~BackgroundQueue();
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;

  // Waits for the job that is running; jobs not yet started, and any queued
  // from now on, are dropped without their `done`. For an exit that must not
  // cut a file's rewrite short.
  void close();

  // `job` runs on the queue's thread and must not throw; `done` gets its
  // result on the loop's thread. Call from the loop's thread.
  template <typename T>
  void run(std::function<T()> job, std::function<void(T)> done) {
    enqueue([job = std::move(job), done = std::move(done), post = post_]() mutable {
      auto result = std::make_shared<T>(job());
      post([done = std::move(done), result = std::move(result)] { done(std::move(*result)); });
    });
  }

 private:
  void enqueue(std::function<void()> work);
  void work_loop();

  Post post_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace tarno
