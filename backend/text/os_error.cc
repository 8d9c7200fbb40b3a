#include "text/os_error.h"

#include <string.h>

#include "text/utf8.h"

namespace tarno {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return format_os_error(strerror_r(err, buf, sizeof buf), err);
}

std::string format_os_error(std::string_view system_message, int err) {
  return decode_utf8_lossy(system_message) + " (os error " + std::to_string(err) + ")";
}

}  // namespace tarno
