#pragma once

#include <glib.h>

#include <functional>
#include <optional>
#include <string>

#include "presence/core_ended_text.h"

namespace tarno {

// Desktop notifications through the session's notification server. The
// server's answer is awaited on one worker thread, never on the main loop:
// a server that hangs must not freeze the window. Create and call on the
// main thread.
class DesktopNotifier {
 public:
  // Why a notification could not be shown, or nothing when it was.
  using Outcome = std::optional<std::string>;
  using Done = std::function<void(Outcome)>;

  // `icon_path`: a picture shown with each notification; may be empty.
  explicit DesktopNotifier(std::string icon_path);
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;
  ~DesktopNotifier();

  // Shows one notification of a dropped connection, in the order asked;
  // `done` runs on the main loop once the server has answered.
  void show_disconnected(const NotificationText& text, Done done);

 private:
  std::string icon_path_;
  bool initialised_ = false;
  GThreadPool* worker_ = nullptr;  // one thread, so the library is used by one thread at a time
};

}  // namespace tarno
