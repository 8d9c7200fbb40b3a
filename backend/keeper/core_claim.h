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

// The claim outlives the panel that took it: the keeper of its core holds a
// copy of the same open file (flock() locks belong to it), handed on with
// the core, so a core kept while no panel runs is still claimed.

// Whether `fd` is the claim file "<dir>/core.lock" of this user.
bool is_core_claim(int fd, const std::string& dir);

// Ends the claim for every holder of a copy (its core has ended), then
// closes this one. A holder that merely closes its copy, or dies, leaves
// the claim with the others.
void end_claim(UniqueFd& claim);

}  // namespace tarno
