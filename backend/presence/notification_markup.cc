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

NotificationText notification_for_server(const NotificationText& text, bool body_markup) {
  if (!body_markup) return text;
  return {text.title, escape_notification_markup(text.body)};
}

}  // namespace tarno
