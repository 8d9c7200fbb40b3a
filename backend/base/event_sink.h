#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarno {

// Where backend code sends events for the page. Implementations must accept
// calls from any thread and must not block on delivery; events sent from one
// thread are delivered in the order sent. Failures are not reported.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload_json` is already serialised JSON.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Sends one event per payload, in order: the same as emit() for each, but a
  // sink may take them at once.
  virtual void emit_each(std::string_view event, std::span<const std::string> payloads_json) {
    for (const std::string& payload : payloads_json) emit(event, payload);
  }
};

// The application handle: copied freely, shared with reader threads.
using AppHandle = std::shared_ptr<EventSink>;

inline constexpr std::string_view kVpnStatusEvent = "vpn-status";
inline constexpr std::string_view kVpnLogEvent = "vpn-log";

}  // namespace tarno
