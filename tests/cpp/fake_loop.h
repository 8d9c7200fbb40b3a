#pragma once

// An EventLoop for tests: timers run on a clock the test moves; descriptor
// watches run when the test asks and their descriptors really are readable.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "base/event_loop.h"

namespace tarno::testing {

class FakeLoop : public EventLoop {
 public:
  LoopSourcePtr run_after(std::chrono::milliseconds delay, Callback callback) override {
    return add(-1, now_ + delay, std::move(callback));
  }
  LoopSourcePtr when_readable(int fd, Callback callback) override {
    return add(fd, {}, std::move(callback));
  }

  // Moves the clock by `step` and runs the timers that fall due, in order.
  void advance(std::chrono::milliseconds step) {
    const auto until = now_ + step;
    for (;;) {
      std::shared_ptr<Entry> next;
      for (const auto& e : entries_)
        if (e->live && e->fd < 0 && e->due <= until && (!next || e->due < next->due)) next = e;
      if (!next) break;
      now_ = next->due;
      fire(next);
    }
    now_ = until;
  }

  // Runs the watches whose descriptors are readable within `limit` of real
  // time (the fake clock does not move); returns how many ran.
  int run_ready(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Entry>> watched;
    for (const auto& e : entries_) {
      if (e->live && e->fd >= 0) {
        fds.push_back({e->fd, POLLIN, 0});
        watched.push_back(e);
      }
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), static_cast<int>(limit.count())) <= 0)
      return 0;
    int ran = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0 || !watched[i]->live) continue;
      fire(watched[i]);
      ++ran;
    }
    return ran;
  }

  size_t live_timers() const {
    return std::count_if(entries_.begin(), entries_.end(),
                         [](const auto& e) { return e->live && e->fd < 0; });
  }
  size_t live_watches() const {
    return std::count_if(entries_.begin(), entries_.end(),
                         [](const auto& e) { return e->live && e->fd >= 0; });
  }

 private:
  struct Entry {
    int fd;
    std::chrono::milliseconds due;
    Callback callback;
    bool live = true;
  };
  class Source : public LoopSource {
   public:
    explicit Source(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) {}
    ~Source() override {
      if (auto e = entry_.lock()) e->live = false;
    }

   private:
    std::weak_ptr<Entry> entry_;
  };

  LoopSourcePtr add(int fd, std::chrono::milliseconds due, Callback callback) {
    auto entry = std::make_shared<Entry>(Entry{fd, due, std::move(callback)});
    entries_.push_back(entry);
    return std::make_unique<Source>(entry);
  }

  static void fire(const std::shared_ptr<Entry>& entry) {
    entry->live = false;
    Callback run = std::move(entry->callback);
    run();
  }

  std::chrono::milliseconds now_{0};
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace tarno::testing
