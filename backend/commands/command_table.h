#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "bridge/arg_decoder.h"
#include "bridge/call.h"
#include "commands/command_context.h"

namespace tarno {

using ReplyFn = std::function<void(Reply)>;

// The page's commands: the eight of the VPN pages, the Logs page's save_log
// and those of the remembered connection and the Settings page. Looks `name` up exactly, decodes
// the arguments strictly in table order, runs the command on the calling thread and encodes the
// outcome; `done` gets it once. Every command answers before this returns,
// except stop_vpn with a supervisor in `context`, which answers from the
// supervisor's loop once the core has ended. Never throws.
void dispatch(const CommandContext& context, std::string_view name, const CallBody& body,
              ReplyFn done);

// What a caller can know of a command without running it: its name and its
// arguments in table order. For the fuzz target and the tests, which must
// reach every command there is.
struct CommandShape {
  std::string_view name;
  std::vector<ArgRule> args;
};
std::vector<CommandShape> command_shapes();

// The same for callers that need the reply at once: with a supervisor in
// `context`, a stop that has to wait is answered with an internal error.
Reply dispatch(const CommandContext& context, std::string_view name, const CallBody& body);

}  // namespace tarno
