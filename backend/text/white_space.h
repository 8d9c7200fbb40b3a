#pragma once

#include <string_view>

namespace tarno {

// White space is the Unicode White_Space property (25 code points), not isspace:
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000 count; U+200B does not. Bytes that are not valid UTF-8 are never
// white space.
bool is_white_space(char32_t c);

// The text without leading and trailing white space (a view into `text`).
std::string_view trim_white_space(std::string_view text);

// True when the text is empty or holds only white space.
bool is_blank(std::string_view text);

}  // namespace tarno
