#pragma once

#include <functional>
#include <string_view>

#include "bridge/call.h"
#include "commands/command_context.h"

namespace tarno {

// Sent with the record of check_core whenever a start has the core checked
// again, so the page shows what holds for the core that was started.
inline constexpr std::string_view kCoreCheckEvent = "core-check";

// check_core: locates the core and checks it on the context's check queue;
// `done` gets core_check_json's record on the loop's thread.
void check_core_command(const CommandContext& c, std::function<void(Reply)> done);

// grant_core: checks the core anew and asks for CAP_NET_ADMIN for the file
// found, on the grant queue. Reply: kGrantedText, or null when the user
// cancelled the authorisation; else the failure's text.
void grant_core_command(const CommandContext& c, std::function<void(Reply)> done);

// Checks the core on the check queue and sends the record as kCoreCheckEvent;
// nothing without a check queue.
void recheck_core(const CommandContext& c);

}  // namespace tarno
