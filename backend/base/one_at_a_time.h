#pragma once

#include <deque>
#include <functional>
#include <memory>

namespace tarno {

// Runs asynchronous jobs one after another: a job gets a `finished` callback
// and the next job starts only once that was called (at once or later). For
// steps that must not interleave, such as a read of a switch and the work it
// allows. One thread only; a job that never finishes holds up those after it.
class OneAtATime {
 public:
  using Finished = std::function<void()>;
  using Job = std::function<void(Finished finished)>;

  void run(Job job) {
    waiting_.push_back(std::move(job));
    start_next();
  }

 private:
  void start_next() {
    // A job finishing inside its own call comes back here: the loop below
    // starts the next one, without nesting deeper.
    if (starting_) return;
    starting_ = true;
    while (!busy_ && !waiting_.empty()) {
      Job job = std::move(waiting_.front());
      waiting_.pop_front();
      busy_ = true;
      auto once = std::make_shared<bool>(false);
      job([this, once] {
        if (*once) return;
        *once = true;
        busy_ = false;
        start_next();
      });
    }
    starting_ = false;
  }

  std::deque<Job> waiting_;
  bool busy_ = false;
  bool starting_ = false;
};

}  // namespace tarno
