#pragma once

#include <string_view>

#include "bridge/call.h"
#include "bridge/listener_registry.h"

namespace tarno {

// Shell services live under this prefix, which no command name can take.
inline constexpr std::string_view kShellPrefix = "shell:";

inline bool is_shell_operation(std::string_view name) {
  return name.substr(0, kShellPrefix.size()) == kShellPrefix;
}

// What the window answers; implemented by the GTK shell, faked in tests.
class WindowQueries {
 public:
  virtual ~WindowQueries() = default;
  virtual std::string title() const = 0;
  virtual int inner_width() const = 0;
  virtual int inner_height() const = 0;
  virtual bool is_maximized() const = 0;
  virtual void toggle_maximize() = 0;
};

// Runs one shell operation under the page's permission set: event
// subscription, application and window queries and maximise toggling are
// granted; operations that move, retitle, hide or close the window are
// refused with "Command {name} not allowed by ACL".
Reply run_shell_operation(std::string_view name, const CallBody& body, ListenerRegistry& listeners,
                          WindowQueries& window);

}  // namespace tarno
