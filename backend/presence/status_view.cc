/*
 * Builds what the status icon shows from a mode or a retry delay, without keeping any state. Each
 * view's title is put together from its finished status line, so the two texts agree.
 */
#include "presence/status_view.h"

#include "app/identity.h"

namespace tarno {

StatusView status_view(std::optional<std::string_view> mode) {
  StatusView view;
  if (mode) {
    view.icon_name = kConnectedIconName;
    view.status_line = "Connected as " + std::string(*mode);
    view.can_disconnect = true;
  } else {
    view.icon_name = kDisconnectedIconName;
    view.status_line = "Disconnected";
  }
  view.title = std::string(kWindowTitle) + ": " + view.status_line;
  return view;
}

std::string reconnecting_text(std::uint64_t seconds) {
  return "Reconnecting in " + std::to_string(seconds) + " s";
}

StatusView reconnecting_view(std::uint64_t seconds) {
  StatusView view;
  view.icon_name = kDisconnectedIconName;
  view.status_line = reconnecting_text(seconds);
  view.title = std::string(kWindowTitle) + ": " + view.status_line;
  // No core runs here, yet the action stays enabled so that the user can stop the retries.
  view.can_disconnect = true;
  return view;
}

MenuLabels menu_labels() { return {"Show " + std::string(kWindowTitle), "Disconnect", "Quit"}; }

}  // namespace tarno
