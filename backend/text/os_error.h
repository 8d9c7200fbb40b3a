#pragma once

#include <string>

namespace tarno {

// The system error text used in every user-facing message that carries an
// OS error: "{message} (os error {n})".
std::string os_error_text(int err);

}  // namespace tarno
