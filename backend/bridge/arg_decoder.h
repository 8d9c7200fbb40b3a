#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "bridge/call.h"

namespace tarno {

enum class ArgType { kString, kBoolean };

// One expected argument: its key in the call's object and its JSON type.
struct ArgRule {
  std::string_view key;
  ArgType type;
};

using ArgValue = std::variant<std::string, bool>;

// Decodes `body` against `rules` in order, strictly (no coercion, no
// defaults). Stops at the first missing or mistyped argument and reports it
// as "invalid args `{key}` for command `{name}`: {detail}".
Result<std::vector<ArgValue>> decode_args(std::string_view command,
                                          const std::vector<ArgRule>& rules, const CallBody& body);

}  // namespace tarno
