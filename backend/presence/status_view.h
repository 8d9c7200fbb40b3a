#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarno {

// Names of the status icon's two pictures, files "<name>.png" in the icon
// directory that the build makes.
inline constexpr std::string_view kConnectedIconName = "tarno-gui-connected";
inline constexpr std::string_view kDisconnectedIconName = "tarno-gui-disconnected";

// What the status icon shows for one status.
struct StatusView {
  std::string icon_name;
  std::string title;        // the icon's title (tooltip)
  std::string status_line;  // the menu's first, insensitive line
  bool can_disconnect = false;
};

// The view for a core running in `mode`, or for no core when `mode` is empty.
StatusView status_view(std::optional<std::string_view> mode);

// "Reconnecting in N s": no core runs, the next try is `seconds` away.
// Disconnect ends the cycle.
std::string reconnecting_text(std::uint64_t seconds);
StatusView reconnecting_view(std::uint64_t seconds);

// The menu's actions.
struct MenuLabels {
  std::string show_window;
  std::string disconnect;
  std::string quit;
};
MenuLabels menu_labels();

}  // namespace tarno
