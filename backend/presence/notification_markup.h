#pragma once

#include <string>
#include <string_view>

#include "presence/core_ended_text.h"

namespace tarno {

// `text` made safe for a notification body that the server reads as markup:
// '&', '<' and '>' become entities, so a line of the core's output shows as
// the characters it holds, never as a link, a picture or broken markup.
std::string escape_notification_markup(std::string_view text);

// The notification as it goes to a server that does (`body_markup`) or does
// not read markup in the body. The title is plain text for every server.
NotificationText notification_for_server(const NotificationText& text, bool body_markup);

}  // namespace tarno
