#pragma once

#include <string>
#include <string_view>

namespace tarno {

// `text` as one line of valid UTF-8 for a message: each control character
// (C0, DEL, C1) and each byte that is not part of well-formed UTF-8 shown as
// \xNN (a C1 control as \u00NN), a backslash as \\, the rest as it is. Names
// read from files another account wrote cannot forge a line or a terminal
// sequence this way. Any thread.
std::string escaped_text(std::string_view text);

}  // namespace tarno
