#pragma once

#include <string_view>

#include "bridge/call.h"
#include "commands/command_context.h"

namespace tarno {

// The eight commands and `save_log`. Looks `name` up exactly, decodes the arguments strictly
// in table order, runs the command on the calling thread and encodes the
// outcome. Never throws.
Reply dispatch(const CommandContext& context, std::string_view name, const CallBody& body);

}  // namespace tarno
