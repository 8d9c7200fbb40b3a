#pragma once

#include "base/event_loop.h"

namespace tarno {

// The backend's EventLoop on the GLib main loop (the default context), where
// GTK and the commands run. Main thread only.
class GlibEventLoop : public EventLoop {
 public:
  LoopSourcePtr run_after(std::chrono::milliseconds delay, Callback callback) override;
  LoopSourcePtr when_readable(int fd, Callback callback) override;
};

// Runs `callback` once on the GLib main loop; callable from any thread (the
// BackgroundQueue's way back to the window's thread).
void post_to_main_loop(EventLoop::Callback callback);

}  // namespace tarno
