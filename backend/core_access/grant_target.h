#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace tarno {

// What the grant helper is asked: the core's path and the identity the
// panel's check saw there.
struct GrantTarget {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

// The helper's arguments, PATH DEVICE INODE (decimal), strictly: nothing
// else is accepted.
Result<GrantTarget> parse_grant_args(const std::vector<std::string>& args);

// Sets exactly cap_net_admin+ep on `target.path`, through one descriptor
// opened without following a link, after checking that it is a regular file
// that no one but root or its owner may write and that it is the file the
// panel checked. Each refusal names the path and the reason. Needs
// CAP_SETFCAP (the helper runs as root).
Result<void> grant_tunnel_capability(const GrantTarget& target);

}  // namespace tarno
