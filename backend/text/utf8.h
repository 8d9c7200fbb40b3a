#pragma once

#include <string>
#include <string_view>

namespace tarno {

// Strict UTF-8: rejects overlong forms, surrogates and code points above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Lenient decode: each maximal ill-formed subpart becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace tarno
