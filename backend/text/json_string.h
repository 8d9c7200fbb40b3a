#pragma once

#include <string>
#include <string_view>

namespace tarno {

// Appends `utf8`, which must be valid UTF-8, to `out` as a JSON string
// literal: quotes, backslashes and control characters escaped, everything
// else copied as it is.
void append_json_string(std::string& out, std::string_view utf8);

}  // namespace tarno
