#pragma once

#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tarno {

// "VPN is already running in another panel": a start refused because another
// panel of this user holds the claim.
inline constexpr const char* kClaimedByAnotherPanel = "VPN is already running in another panel";

// One core per user, whichever panels run (several when no session bus makes
// them one): a panel holds the claim, an exclusive lock on
// "<dir>/core.lock" in the keepers' private folder, from the start of a core
// until its record is cleared. Returns the descriptor that holds it (the
// lock goes when it closes); kClaimedByAnotherPanel when another process
// holds it; any other error names the file.
Result<UniqueFd> claim_core(const std::string& dir);

}  // namespace tarno
