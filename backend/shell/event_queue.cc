#include "shell/event_queue.h"

#include <nlohmann/json.hpp>

#include "shell/page_api.h"

namespace tarno {
namespace {

// Bounds one evaluation so the page stays responsive under a flood.
constexpr size_t kMaxEventsPerFlush = 20000;

// Keeps the queue alive while a flush or an evaluation is pending.
struct QueueRef {
  std::shared_ptr<EventQueue> queue;
};

}  // namespace

void EventQueue::emit(std::string_view event, std::string payload_json) {
  // Nobody listening: nothing to deliver, now or later.
  const auto stamp = listeners_.stamp(event);
  if (!stamp) return;
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back({std::string(event), std::move(payload_json), *stamp});
  schedule_flush_locked();
}

void EventQueue::attach(WebKitWebView* view) { view_ = view; }

void EventQueue::set_page_ready(bool ready) {
  std::lock_guard<std::mutex> lock(mutex_);
  page_ready_ = ready;
  if (!ready) {
    // The old page and its handlers are gone.
    queue_.clear();
    return;
  }
  schedule_flush_locked();
}

void EventQueue::schedule_flush_locked() {
  if (flush_scheduled_ || in_flight_ || !page_ready_ || queue_.empty()) return;
  flush_scheduled_ = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, &EventQueue::on_flush,
                  std::make_unique<QueueRef>(QueueRef{shared_from_this()}).release(),
                  [](gpointer data) { std::unique_ptr<QueueRef>(static_cast<QueueRef*>(data)); });
}

gboolean EventQueue::on_flush(gpointer data) {
  static_cast<QueueRef*>(data)->queue->flush();
  return G_SOURCE_REMOVE;
}

void EventQueue::flush() {
  std::deque<Pending> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flush_scheduled_ = false;
    if (!view_ || !page_ready_) return;
    const size_t n = std::min(queue_.size(), kMaxEventsPerFlush);
    batch.insert(batch.end(), std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    if (batch.empty()) return;
    in_flight_ = true;
  }
  size_t size = 64;
  for (const auto& e : batch) size += e.event.size() + e.payload.size() + 32;
  std::string script;
  script.reserve(size);
  script += "window.";
  script += kDeliverFunction;
  script += "([";
  for (const auto& e : batch) {
    script += '[';
    script += nlohmann::json(e.event).dump();
    script += ',';
    script += e.payload;
    script += ',';
    script += std::to_string(e.stamp);
    script += "],";
  }
  script.back() = ']';
  script += ");";
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      &EventQueue::on_evaluated,
      std::make_unique<QueueRef>(QueueRef{shared_from_this()}).release());
}

void EventQueue::on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<QueueRef> ref(static_cast<QueueRef*>(data));
  // A failed delivery is neither reported nor retried.
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  g_clear_error(&error);
  std::lock_guard<std::mutex> lock(ref->queue->mutex_);
  ref->queue->in_flight_ = false;
  ref->queue->schedule_flush_locked();
}

}  // namespace tarno
