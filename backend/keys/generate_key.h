#pragma once

#include <string>

#include "bridge/result.h"

namespace tarno {

// Runs `{tarno} keygen` and returns its trimmed standard output.
Result<std::string> generate_key();

}  // namespace tarno
