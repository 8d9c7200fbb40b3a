#include "settings/autostart_entry.h"

#include <glib.h>

#include <memory>
#include <string_view>
#include <utility>

#include "text/utf8.h"

namespace tarno {
namespace {

// Characters that make the format require a quoted argument.
bool needs_quotes(std::string_view argument) {
  if (argument.empty()) return true;
  return argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

// The string-level escapes of a value (before Exec's own quoting is read).
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

// One line of text with no control characters, for Name and Comment.
std::string plain_line(std::string_view text) {
  std::string out;
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  return escape_value(out);
}

}  // namespace

std::string desktop_exec_argument(std::string_view argument) {
  std::string quoted;
  if (needs_quotes(argument)) {
    quoted += '"';
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = argument;
  }
  // "%" starts a field code; a literal one is doubled.
  std::string fields;
  for (char c : quoted) {
    fields += c;
    if (c == '%') fields += '%';
  }
  return escape_value(fields);
}

std::string autostart_entry_text(const AutostartEntry& entry, bool disabled) {
  std::string exec = desktop_exec_argument(entry.program);
  if (entry.hidden) exec += " --hidden";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         plain_line(entry.name) + "\nComment=" + plain_line(entry.comment) + "\nExec=" + exec +
         "\nIcon=" + plain_line(entry.icon) + "\nTerminal=false\n" +
         (disabled ? "Hidden=true\n" : "X-GNOME-Autostart-enabled=true\n");
}

bool exec_can_name(std::string_view path) {
  if (path.empty() || !is_valid_utf8(path)) return false;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '%' || (byte < 0x20 && c != '\t') || byte == 0x7f) return false;
  }
  return true;
}

AutostartEntry autostart_entry_for(std::string name, std::string comment, std::string icon,
                                   const std::string& path, std::string_view program_name) {
  AutostartEntry entry{std::move(name), std::move(comment), std::move(icon), path, false, {}};
  if (exec_can_name(path)) return entry;
  entry.program = std::string(program_name);
  entry.note = "Start at login starts " + entry.program +
               " as found on PATH: the program's own path cannot be written in an autostart "
               "entry.";
  return entry;
}

bool autostart_entry_enabled(std::string_view text) {
  // Read as the desktop reads it: GLib's key file parser, which refuses a
  // file with a line that is no group, key or comment, lets a later key win
  // and takes "1" and "0" for booleans.
  const std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(),
                                                                   &g_key_file_free);
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    return false;
  }
  const char* group = G_KEY_FILE_DESKTOP_GROUP;
  if (!g_key_file_has_group(file.get(), group)) return false;
  // Only an application is started.
  const std::unique_ptr<char, decltype(&g_free)> type(
      g_key_file_get_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr), &g_free);
  if (!type || std::string_view(type.get()) != G_KEY_FILE_DESKTOP_TYPE_APPLICATION) return false;
  // A value that is no boolean reads as false, as for the desktop.
  if (g_key_file_get_boolean(file.get(), group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr)) {
    return false;
  }
  constexpr const char* kEnabledKey = "X-GNOME-Autostart-enabled";
  if (g_key_file_has_key(file.get(), group, kEnabledKey, nullptr) &&
      !g_key_file_get_boolean(file.get(), group, kEnabledKey, nullptr)) {
    return false;
  }
  return true;
}

}  // namespace tarno
