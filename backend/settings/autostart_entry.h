#pragma once

#include <string>
#include <string_view>

namespace tarno {

// What goes into the per-user autostart entry that starts the program at
// login.
struct AutostartEntry {
  std::string name;     // shown by session settings, e.g. "tarno VPN"
  std::string comment;  // one line saying what it is
  std::string icon;     // the application identifier
  std::string program;  // absolute path of the program to start
  bool hidden = false;  // start with --hidden
};

// The desktop entry text. Quoting follows the desktop entry format, so a
// program path with blanks, quotes or backslashes starts the same program.
std::string autostart_entry_text(const AutostartEntry& entry);

// One argument of an Exec line as it is written in the file: quoted where the
// format needs it, with the string-level escapes applied.
std::string desktop_exec_argument(std::string_view argument);

// Whether an autostart entry's text asks to be started: it has a
// "[Desktop Entry]" group that neither sets Hidden=true nor
// X-GNOME-Autostart-enabled=false (the two ways session settings turn an
// entry off without removing it).
bool autostart_entry_enabled(std::string_view text);

}  // namespace tarno
