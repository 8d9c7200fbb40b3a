/*
 * Checks that BackgroundQueue runs jobs one after another on a thread of its own and hands their
 * answers back through a loop. PostedWork stands for that loop: the queue posts answers to it, and
 * they run when the test calls loop.run() on its own thread. The later tests fix what happens to
 * jobs that have not started when the queue is destroyed, and to jobs given to a closed queue.
 */
#include "base/background_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "posted_work.h"

namespace tarno {
namespace {

using namespace std::chrono_literals;
using testing::PostedWork;

TEST(BackgroundQueue, RunsJobsElsewhereInOrderAndAnswersOnTheLoopThread) {
  PostedWork loop;
  BackgroundQueue queue(loop.post());
  const auto caller = std::this_thread::get_id();
  std::vector<std::string> answers;
  std::vector<std::thread::id> job_threads, answer_threads;
  std::mutex jobs_mutex;
  for (int i = 0; i < 20; ++i) {
    queue.run<std::string>(
        [&, i] {
          // Early jobs take longer: a second thread would let later ones overtake.
          std::this_thread::sleep_for(std::chrono::microseconds((20 - i) * 200));
          // Job 0 sleeps 4 ms and job 19 only 0.2 ms. Should several threads ever run jobs, the
          // lock keeps this vector intact so that the test fails on its checks and not on a data
          // race.
          std::lock_guard lock(jobs_mutex);
          job_threads.push_back(std::this_thread::get_id());
          return "job " + std::to_string(i);
        },
        [&](std::string answer) {
          answers.push_back(std::move(answer));
          answer_threads.push_back(std::this_thread::get_id());
        });
  }
  EXPECT_TRUE(answers.empty()) << "answers come through the loop, not from run()";
  ASSERT_TRUE(loop.run(20));
  ASSERT_EQ(answers.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(answers[i], "job " + std::to_string(i));
  for (auto id : job_threads) EXPECT_NE(id, caller);
  for (auto id : answer_threads) EXPECT_EQ(id, caller);
}

TEST(BackgroundQueue, DestructionWaitsForTheRunningJobAndDropsTheRest) {
  PostedWork loop;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  bool first_finished = false;
  int answered = 0;
  auto dropped_callback_alive = std::make_shared<int>(0);
  // Held in an optional so that the test can destroy the queue at a chosen moment.
  std::optional<BackgroundQueue> queue(std::in_place, loop.post());
  std::promise<void> started;
  queue->run<int>(
      [&] {
        started.set_value();
        gate.wait();
        first_finished = true;
        return 1;
      },
      [&](int) { ++answered; });
  queue->run<int>([] { return 2; }, [&, keep = dropped_callback_alive](int) { ++answered; });
  // The first job must be running before the queue goes, or it could be dropped as unstarted too.
  started.get_future().wait();
  // reset() blocks this thread until the job ends, so another thread has to open the gate.
  std::thread release([&go] {
    std::this_thread::sleep_for(50ms);
    go.set_value();
  });
  queue.reset();  // joins the first job, held until `release` lets it go
  release.join();
  EXPECT_TRUE(first_finished);
  EXPECT_EQ(dropped_callback_alive.use_count(), 1) << "the unstarted job was not freed";
  // The answer was posted before the queue was gone and still runs afterwards, so what it captures
  // must outlive the queue.
  ASSERT_TRUE(loop.run(1));
  EXPECT_EQ(answered, 1) << "only the job that ran is answered";
  EXPECT_EQ(loop.waiting(), 0u);
}

TEST(BackgroundQueue, AClosedQueueTakesNoMoreJobs) {
  PostedWork loop;
  BackgroundQueue queue(loop.post());
  bool ran = false;
  auto callback_alive = std::make_shared<int>(0);
  queue.close();
  queue.run<int>(
      [&] {
        ran = true;
        return 1;
      },
      [keep = callback_alive](int) {});
  queue.close();  // a second close is harmless
  EXPECT_FALSE(ran);
  // A count of 1 means the callback and its captures were freed.
  EXPECT_EQ(callback_alive.use_count(), 1) << "the refused job was kept";
  EXPECT_EQ(loop.waiting(), 0u);
}

}  // namespace
}  // namespace tarno
