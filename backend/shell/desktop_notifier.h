#pragma once

#include <optional>
#include <string>

#include "presence/core_ended_text.h"

namespace tarno {

// Desktop notifications through the session's notification server. Main
// thread only. Showing waits for the server's answer.
class DesktopNotifier {
 public:
  // `icon_path`: a picture shown with each notification; may be empty.
  explicit DesktopNotifier(std::string icon_path);
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;
  ~DesktopNotifier();

  // Shows one notification of a dropped connection. Returns why it could not
  // be shown, or nothing when it was.
  std::optional<std::string> show_disconnected(const NotificationText& text);

 private:
  std::string icon_path_;
  bool initialised_ = false;
};

}  // namespace tarno
