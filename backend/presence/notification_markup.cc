#include "presence/notification_markup.h"

namespace tarno {

std::string escape_notification_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// The body reaches the server as a C string: a NUL would end it there.
std::string without_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

NotificationText notification_for_server(const NotificationText& text, bool body_markup) {
  const std::string body = without_nul(text.body);
  return {text.title, body_markup ? escape_notification_markup(body) : body};
}

}  // namespace tarno
