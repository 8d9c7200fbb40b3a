#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>

#include "base/event_loop.h"

namespace tarno {

// An EventLoop of its own, run by poll() on the calling thread: for driving
// the backend's loop work without a GUI (stop_vpn called without a loop,
// tests, soaks). Sources may be destroyed from their own callbacks. One
// thread only.
class PollLoop : public EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  PollLoop();
  ~PollLoop() override;
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  LoopSourcePtr run_after(std::chrono::milliseconds delay, Callback callback) override;
  LoopSourcePtr when_readable(int fd, Callback callback) override;

  // Runs callbacks until `done()` holds (checked before each wait) or
  // `limit` has passed; returns whether it held. Returns false at once when
  // nothing is left that could run.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::hours(24));

 private:
  struct Entry {
    int fd = -1;  // a watch, or -1 for a timer
    Clock::time_point due;
    Callback callback;
    bool live = true;   // not fired and not cancelled
    bool owned = true;  // its Source still exists
  };
  class Source;

  // Waits at most until `until` and runs what is due. False when nothing is
  // registered.
  bool run_once(Clock::time_point until);
  void sweep();

  std::shared_ptr<std::list<Entry>> entries_;
};

}  // namespace tarno
