#include "shell/glib_event_loop.h"

#include <glib-unix.h>
#include <glib.h>

#include <memory>

namespace tarno {
namespace {

using Callback = EventLoop::Callback;

// Holds a reference to the attached GSource and destroys it when dropped
// (destroying one that has already run is harmless). The callback belongs to
// the source, so it outlives a callback that drops its own LoopSource.
class GlibSource : public LoopSource {
 public:
  explicit GlibSource(GSource* source) : source_(source) {}
  ~GlibSource() override {
    g_source_destroy(source_);
    g_source_unref(source_);
  }

 private:
  GSource* source_;
};

void delete_callback(gpointer data) {
  std::unique_ptr<Callback> adopt(static_cast<Callback*>(data));
}

// Runs the callback once; the source ends with it.
gboolean run_once(gpointer data) {
  auto* callback = static_cast<Callback*>(data);
  Callback run = std::move(*callback);  // survives its own source's removal
  run();
  return G_SOURCE_REMOVE;
}

gboolean run_once_fd(gint, GIOCondition, gpointer data) { return run_once(data); }

// Gives `source` the callback and attaches it to the main context; the
// caller keeps the reference it had.
void attach_callback(GSource* source, GSourceFunc run, Callback callback) {
  auto owned = std::make_unique<Callback>(std::move(callback));
  g_source_set_callback(source, run, owned.release(), &delete_callback);
  g_source_attach(source, nullptr);
}

LoopSourcePtr attach(GSource* source, GSourceFunc run, Callback callback) {
  attach_callback(source, run, std::move(callback));
  return std::make_unique<GlibSource>(source);
}

}  // namespace

LoopSourcePtr GlibEventLoop::run_after(std::chrono::milliseconds delay, Callback callback) {
  return attach(g_timeout_source_new(static_cast<guint>(delay.count())), &run_once,
                std::move(callback));
}

LoopSourcePtr GlibEventLoop::when_readable(int fd, Callback callback) {
  GSource* source =
      g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  return attach(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&run_once_fd)),
                std::move(callback));
}

void post_to_main_loop(Callback callback) {
  GSource* source = g_idle_source_new();
  // Ahead of idle work: a reply the page waits for is not background work.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // No LoopSource, whose end would destroy the source before it ran: the
  // loop holds it from here on, and it goes once it has run.
  attach_callback(source, &run_once, std::move(callback));
  g_source_unref(source);
}

}  // namespace tarno
