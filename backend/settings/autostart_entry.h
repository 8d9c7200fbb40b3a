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
  // Set when `program` is the program's name, to be found on PATH, because
  // its path cannot be written in an entry: what the Settings page says.
  std::string note;
};

// Whether the desktop starts `path` from an entry's Exec line: GLib looks the
// program up before it expands "%%", and an entry holds UTF-8 text without
// control characters.
bool exec_can_name(std::string_view path);

// The entry for the program at `path`, named `name` on PATH: its path where
// an entry can hold it, else its name, with a note saying so.
AutostartEntry autostart_entry_for(std::string name, std::string comment, std::string icon,
                                   const std::string& path, std::string_view program_name);

// The desktop entry text. Quoting follows the desktop entry format, so a
// program path with blanks, quotes or backslashes starts the same program.
// `disabled` writes Hidden=true: the entry then overrides a system-wide one
// of the same name, which no longer starts the program.
std::string autostart_entry_text(const AutostartEntry& entry, bool disabled = false);

// One argument of an Exec line as it is written in the file: quoted where the
// format needs it, with the string-level escapes applied.
std::string desktop_exec_argument(std::string_view argument);

// Whether an autostart entry's text asks to be started, read through GLib's
// key file parser as the desktop reads it: it parses, has a
// "[Desktop Entry]" group of Type=Application, and neither Hidden nor X-GNOME-Autostart-enabled
// (the two ways session settings turn an entry off without removing it)
// turns it off.
bool autostart_entry_enabled(std::string_view text);

}  // namespace tarno
