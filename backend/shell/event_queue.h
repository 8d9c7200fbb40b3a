#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/event_sink.h"
#include "bridge/listener_registry.h"
#include "events/batch_sizer.h"
#include "events/event_backlog.h"

namespace tarno {

// Hands events from any thread to the page. Senders stamp them and add them
// to the backlog; the main loop takes one batch at a time and passes it to
// the page in a single script evaluation. The next batch is taken only once
// that evaluation has finished, at idle priority, so the page's calls and
// the window's drawing go first; batches are sized to what the page takes
// in a few milliseconds.
class EventQueue : public EventSink, public std::enable_shared_from_this<EventQueue> {
 public:
  explicit EventQueue(ListenerRegistry& listeners) : listeners_(listeners) {}

  // Any thread.
  void emit(std::string_view event, std::string payload_json) override;
  void emit_each(std::string_view event, std::span<const std::string> payloads_json) override;

  // Main thread: the view to deliver to (nullptr once it is gone), and
  // whether its page can take scripts yet. A page that is not ready loses
  // the events pending for it.
  void attach(WebKitWebView* view);
  void set_page_ready(bool ready);

 private:
  void wake();
  void trim_heap_soon();
  static gboolean on_flush(gpointer self);
  static void on_evaluated(GObject* view, GAsyncResult* result, gpointer self);
  void flush();

  ListenerRegistry& listeners_;
  EventBacklog backlog_;
  // Main thread only.
  BatchSizer sizer_;
  bool page_ready_ = false;
  WebKitWebView* view_ = nullptr;  // not owned
  size_t in_flight_bytes_ = 0;
  int in_flight_ = 0;
  size_t delivered_since_trim_ = 0;
  bool trim_scheduled_ = false;
};

}  // namespace tarno
