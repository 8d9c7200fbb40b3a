#pragma once

#include <string>
#include <string_view>

namespace tarno {

// The system error text used in every user-facing message that carries an
// OS error: "{message} (os error {n})".
std::string os_error_text(int err);

// The same from the system's message as it gave it: in the locale's character
// set, which need not be UTF-8, so what is not UTF-8 becomes U+FFFD.
std::string format_os_error(std::string_view system_message, int err);

}  // namespace tarno
