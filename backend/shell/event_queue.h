#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/event_sink.h"
#include "bridge/listener_registry.h"

namespace tarno {

// Hands events from any thread to the page. Senders push onto one locked
// queue; one scheduled flush on the main loop passes everything queued to the
// page in a single script evaluation, and the next flush waits until that
// evaluation has finished, so a flood batches up instead of starving painting.
class EventQueue : public EventSink, public std::enable_shared_from_this<EventQueue> {
 public:
  explicit EventQueue(ListenerRegistry& listeners) : listeners_(listeners) {}

  // Any thread.
  void emit(std::string_view event, std::string payload_json) override;

  // Main thread: the view to deliver to (nullptr once it is gone), and
  // whether its page can take scripts yet.
  void attach(WebKitWebView* view);
  void set_page_ready(bool ready);

 private:
  struct Pending {
    std::string event;
    std::string payload;
    std::uint64_t stamp;
  };

  void schedule_flush_locked();
  static gboolean on_flush(gpointer self);
  static void on_evaluated(GObject* view, GAsyncResult* result, gpointer self);
  void flush();

  ListenerRegistry& listeners_;
  std::mutex mutex_;
  std::deque<Pending> queue_;      // guarded by mutex_
  bool flush_scheduled_ = false;   // guarded by mutex_
  bool in_flight_ = false;         // guarded by mutex_
  bool page_ready_ = false;        // guarded by mutex_
  WebKitWebView* view_ = nullptr;  // main thread only; not owned
};

}  // namespace tarno
