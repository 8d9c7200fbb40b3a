/*
 * Keeps timers and descriptor watches in one shared list and runs their callbacks from poll() on
 * the calling thread. Registering appends an entry and returns a Source whose destruction marks
 * that entry cancelled. run_until repeats run_once; a round drops unowned entries, waits, collects
 * what is due and then calls it.
 */
#include "process/poll_loop.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <vector>

namespace tarno {

// Cancels its entry; the loop drops entries whose source is gone between
// rounds, so an entry never goes away under a running callback.
class PollLoop::Source : public LoopSource {
 public:
  Source(std::weak_ptr<std::list<Entry>> entries, std::list<Entry>::iterator entry)
      : entries_(std::move(entries)), entry_(entry) {}
  ~Source() override {
    // The lock fails once the loop is destroyed; entry_ then points into a freed list and must not
    // be touched.
    if (entries_.lock()) {
      entry_->live = false;
      entry_->owned = false;
    }
  }

 private:
  std::weak_ptr<std::list<Entry>> entries_;
  std::list<Entry>::iterator entry_;
};

PollLoop::PollLoop() : entries_(std::make_shared<std::list<Entry>>()) {}

PollLoop::~PollLoop() = default;

LoopSourcePtr PollLoop::run_after(std::chrono::milliseconds delay, Callback callback) {
  entries_->push_back(Entry{-1, Clock::now() + delay, std::move(callback)});
  return std::make_unique<Source>(entries_, std::prev(entries_->end()));
}

LoopSourcePtr PollLoop::when_readable(int fd, Callback callback) {
  entries_->push_back(Entry{fd, Clock::time_point::max(), std::move(callback)});
  return std::make_unique<Source>(entries_, std::prev(entries_->end()));
}

void PollLoop::sweep() {
  // A fired entry whose Source still exists stays, because that Source's destructor writes through
  // its iterator.
  entries_->remove_if([](const Entry& e) { return !e.owned; });
}

bool PollLoop::run_once(Clock::time_point until) {
  sweep();
  if (std::none_of(entries_->begin(), entries_->end(), [](const Entry& e) { return e.live; }))
    return false;
  std::vector<pollfd> fds;
  std::vector<std::list<Entry>::iterator> watched;
  Clock::time_point wake = until;
  for (auto it = entries_->begin(); it != entries_->end(); ++it) {
    if (!it->live) continue;
    if (it->fd >= 0) {
      fds.push_back({it->fd, POLLIN, 0});
      watched.push_back(it);
    } else {
      wake = std::min(wake, it->due);
    }
  }
  // Rounded up so that a timer 0.4 ms away waits 1 ms instead of spinning on zero waits. A wait
  // cut at 60 seconds may end a round with nothing due, and run_until then starts another.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
  const int ready =
      ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 60'000)));
  if (ready < 0 && errno != EINTR) return false;

  // Collect first: a callback may add or cancel entries.
  std::vector<std::list<Entry>::iterator> due;
  for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
    if (fds[i].revents != 0) due.push_back(watched[i]);
  }
  const auto now = Clock::now();
  for (auto it = entries_->begin(); it != entries_->end(); ++it) {
    if (it->live && it->fd < 0 && it->due <= now) due.push_back(it);
  }
  for (auto it : due) {
    // A callback earlier in this round may have cancelled this one; its iterator is still valid
    // because entries are erased only in sweep.
    if (!it->live) continue;
    it->live = false;  // one-shot
    Callback callback = std::move(it->callback);
    callback();
  }
  return true;
}

bool PollLoop::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    if (!run_once(deadline)) return done();
  }
  return true;
}

}  // namespace tarno
