#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tarno {

// A timer or a descriptor watch on an event loop. Destroying it cancels it;
// a callback may destroy its own source while it runs.
class LoopSource {
 public:
  virtual ~LoopSource() = default;
};
using LoopSourcePtr = std::unique_ptr<LoopSource>;

// What the backend needs of the loop that runs its commands: one-shot
// timers and one-shot readability watches, whose callbacks run on the loop's
// own thread. The GTK shell implements it with the GLib main loop; tests use
// a loop of their own. Call only from the loop's thread.
class EventLoop {
 public:
  using Callback = std::function<void()>;
  virtual ~EventLoop() = default;

  // Runs `callback` once, `delay` from now.
  virtual LoopSourcePtr run_after(std::chrono::milliseconds delay, Callback callback) = 0;
  // Runs `callback` once, when `fd` becomes readable or hangs up. `fd` must
  // stay open while the watch exists.
  virtual LoopSourcePtr when_readable(int fd, Callback callback) = 0;
};

}  // namespace tarno
