/*
 * Tracks event subscriptions by id under one mutex.
 */
#include "bridge/listener_registry.h"

namespace tarno {

std::uint64_t ListenerRegistry::add(std::string_view event) {
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = ++last_id_;
    listeners_.emplace(id, std::string(event));
  }
  if (on_added_) on_added_(event);
  return id;
}

bool ListenerRegistry::remove(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return listeners_.erase(id) > 0;
}

std::optional<std::uint64_t> ListenerRegistry::stamp(std::string_view event) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns the newest id overall, not the match's own: with 1 on "a" and 2 on "b", stamping "a"
  // gives 2.
  for (const auto& [id, name] : listeners_)
    if (name == event) return last_id_;
  return std::nullopt;
}

void ListenerRegistry::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The counter keeps running, so ids of the old page are not reused.
  listeners_.clear();
}

}  // namespace tarno
