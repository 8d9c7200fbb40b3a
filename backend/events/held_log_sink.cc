/*
 * Queues log lines until release, then forwards them. The lock is held during calls to the next
 * sink, so a line arriving while release runs cannot overtake the held ones; the next sink must
 * not call back into this object on the same thread, as the mutex is not recursive.
 */
#include "events/held_log_sink.h"

#include <vector>

namespace tarno {

void HeldLogSink::emit(std::string_view event, std::string payload_json) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (released_ || event != kVpnLogEvent) {
    if (next_) next_->emit(event, std::move(payload_json));
    return;
  }
  hold_locked(std::move(payload_json));
}

void HeldLogSink::emit_each(std::string_view event, std::span<const std::string> payloads_json) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (released_ || event != kVpnLogEvent) {
    if (next_) next_->emit_each(event, payloads_json);
    return;
  }
  for (const std::string& payload : payloads_json) hold_locked(payload);
}

void HeldLogSink::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (released_) return;
  released_ = true;
  const std::vector<std::string> held(std::make_move_iterator(held_.begin()),
                                      std::make_move_iterator(held_.end()));
  held_.clear();
  if (next_ && !held.empty()) next_->emit_each(kVpnLogEvent, held);
}

// Needs mutex_ held. With max_lines_ 3, a fourth line pushes out the first.
void HeldLogSink::hold_locked(std::string payload) {
  held_.push_back(std::move(payload));
  while (held_.size() > max_lines_) held_.pop_front();
}

}  // namespace tarno
