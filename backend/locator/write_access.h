#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace tarno {

// Why an account other than the file's owner, root and `user` may write the
// file or folder open as `fd` (O_PATH is enough) with status `st`, named in
// the reason as `shown`: "{shown} is world-writable", "{shown} is writable
// by group G", "an ACL on {shown} grants write to uid N" (or "to group G"),
// "cannot read the ACL of {shown}: …". A group that is the user's private
// group gives no one else access and passes. nullopt when no one else may
// write it. The owner is the caller's to judge. Any thread.
std::optional<std::string> other_writers(int fd, const struct stat& st, const std::string& shown,
                                         uid_t user);

}  // namespace tarno
