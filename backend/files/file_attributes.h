#pragma once

#include <sys/stat.h>

namespace tarno {

// Gives the file open as `to` the owner, group, permission bits (set-id and
// sticky bits included) and extended attributes (the ACL among them) of the
// file open as `from`, whose status is `from_status`, and its inode flags
// that say how it is kept (chattr's d, A, C, c and the like) and its
// quota project, and drops any extended attribute `to` has that `from`
// lacks (an ACL inherited from the directory).
// True when all of it holds afterwards; false when any part could not be set
// (another owner without the privilege to give it, a file system without
// extended attributes, an attribute this process may not read or set).
bool carry_attributes(int from, const struct stat& from_status, int to);

}  // namespace tarno
