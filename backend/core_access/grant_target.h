#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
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

// Why a path cannot be shown truthfully in the authorisation dialog (not
// UTF-8, or a control character in it), as "Refusing {path}: ..." with the
// path made showable; nullopt when it can be shown.
std::optional<std::string> unshowable_path_refusal(std::string_view path);

// The account that asked for the grant: PKEXEC_UID's value when pkexec set
// it, else root (the helper was run directly by root).
Result<uid_t> grant_caller(const std::optional<std::string>& pkexec_uid);

// Sets exactly cap_net_admin+ep on `target.path`, through one descriptor
// opened without following a final link, after checking that it is a
// regular file owned by root or `caller` that no one else may write (as
// other_writers judges), not a script ("#!"), on a file system that honours
// file capabilities, that every folder above it and every link on the way
// belongs to root or `caller` and no one else may write those folders, and
// that it is the file the panel checked. Any other program is the
// administrator's to approve: the dialog names the path. Each refusal names
// the path and the reason. Needs CAP_SETFCAP (the helper runs as root).
Result<void> grant_tunnel_capability(const GrantTarget& target, uid_t caller);

}  // namespace tarno
