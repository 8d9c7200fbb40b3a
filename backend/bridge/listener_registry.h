#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarno {

// The page's event subscriptions. Ids grow monotonically, so an event stamped
// with the newest id at send time reaches exactly the handlers subscribed
// before it was sent. Thread-safe: events are stamped on any thread.
class ListenerRegistry {
 public:
  std::uint64_t add(std::string_view event);
  bool remove(std::uint64_t id);
  // The newest id at this moment, if anyone listens to `event`.
  std::optional<std::uint64_t> stamp(std::string_view event) const;
  // A new page starts without subscriptions.
  void clear();
  // Calls `f(event)` after each add(), outside the lock. Set once, before
  // the page runs.
  void on_added(std::function<void(std::string_view event)> f) { on_added_ = std::move(f); }

 private:
  mutable std::mutex mutex_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::string, std::less<>> listeners_;
  std::function<void(std::string_view)> on_added_;
};

}  // namespace tarno
