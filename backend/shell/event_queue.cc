#include "shell/event_queue.h"

#include <malloc.h>

#include <cstdint>

#include "events/delivery_script.h"
#include "shell/page_api.h"

namespace tarno {
namespace {

// Keeps the queue alive while a flush or an evaluation is pending.
struct QueueRef {
  std::shared_ptr<EventQueue> queue;
};

gpointer new_ref(std::shared_ptr<EventQueue> queue) {
  return std::make_unique<QueueRef>(QueueRef{std::move(queue)}).release();
}

void free_ref(gpointer data) { std::unique_ptr<QueueRef>(static_cast<QueueRef*>(data)); }

// A burst of events leaves this much memory free in the allocator's pools,
// also in the pools of the reader threads, which may never allocate again.
constexpr size_t kTrimAfterBytes = 4 * 1024 * 1024;
constexpr guint kTrimDelayMs = 500;

// Evaluations handed to the page and not finished yet. A second one would keep
// the page busy while the next batch travels, but the page's calls would then
// wait behind both; measured here, it bought little speed for twice the wait.
constexpr int kMaxInFlight = 1;

}  // namespace

void EventQueue::emit(std::string_view event, std::string payload_json) {
  emit_each(event, std::span<const std::string>(&payload_json, 1));
}

void EventQueue::emit_each(std::string_view event, std::span<const std::string> payloads_json) {
  if (payloads_json.empty()) return;
  // Nobody listening: nothing to deliver, now or later.
  const auto stamp = listeners_.stamp(event);
  if (!stamp) return;
  if (backlog_.push(event, *stamp, payloads_json)) wake();
}

void EventQueue::attach(WebKitWebView* view) { view_ = view; }

void EventQueue::set_page_ready(bool ready) {
  page_ready_ = ready;
  // The old page and its handlers are gone.
  if (!ready) backlog_.clear();
}

void EventQueue::wake() {
  // Idle priority: calls from the page, input and drawing go first.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &EventQueue::on_flush, new_ref(shared_from_this()),
                  &free_ref);
}

gboolean EventQueue::on_flush(gpointer data) {
  static_cast<QueueRef*>(data)->queue->flush();
  return G_SOURCE_REMOVE;
}

void EventQueue::flush() {
  if (in_flight_ >= kMaxInFlight) return;  // its completion flushes again
  if (!view_ || !page_ready_) {
    // No page to deliver to: drop what is pending, including anything sent
    // meanwhile, until the backlog is empty and waits for its next event.
    backlog_.clear();
    while (!backlog_.take(SIZE_MAX).empty()) {
    }
    return;
  }
  const std::vector<EventBacklog::Group> batch = backlog_.take(sizer_.next_bytes());
  if (batch.empty()) {
    // Nothing to do: the backlog wakes us again with its next event.
    if (delivered_since_trim_ >= kTrimAfterBytes) trim_heap_soon();
    return;
  }
  const std::string script = delivery_script(kDeliverFunction, batch);
  in_flight_bytes_ = script.size();
  delivered_since_trim_ += script.size();
  ++in_flight_;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, &EventQueue::on_evaluated,
                                      new_ref(shared_from_this()));
  if (in_flight_ < kMaxInFlight) wake();
}

void EventQueue::trim_heap_soon() {
  if (trim_scheduled_) return;
  trim_scheduled_ = true;
  g_timeout_add_full(
      G_PRIORITY_LOW, kTrimDelayMs,
      [](gpointer data) -> gboolean {
        EventQueue& self = *static_cast<QueueRef*>(data)->queue;
        self.trim_scheduled_ = false;
        self.delivered_since_trim_ = 0;
        // Hands the free memory of every pool back to the system.
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      new_ref(shared_from_this()), &free_ref);
}

void EventQueue::on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<QueueRef> ref(static_cast<QueueRef*>(data));
  EventQueue& self = *ref->queue;
  // A failed delivery is neither reported nor retried.
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    // The page reports how long it took to read the batch and run its handlers.
    if (jsc_value_is_number(value))
      self.sizer_.record(self.in_flight_bytes_, BatchSizer::Duration(jsc_value_to_double(value)));
    g_object_unref(value);
  }
  g_clear_error(&error);
  --self.in_flight_;
  self.wake();
}

}  // namespace tarno
