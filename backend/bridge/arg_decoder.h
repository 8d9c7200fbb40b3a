#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/call.h"
#include "bridge/result.h"

namespace tarno {

enum class ArgType { kString, kBoolean };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

using ArgValue = std::variant<std::string, bool>;

// Decodes `body` against `specs` in order, strictly (no coercion, no
// defaults). Stops at the first missing or mistyped argument and reports it
// as "invalid args `{key}` for command `{name}`: {detail}".
Result<std::vector<ArgValue>> decode_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                          const CallBody& body);

}  // namespace tarno
