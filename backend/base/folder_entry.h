#pragma once

#include <string>

#include "base/unique_fd.h"

namespace tarno {

// A name in an open folder: where a path leads once the symbolic links at its
// end are followed. Work done through `dir` and `name` (openat, renameat)
// stays in that folder whatever happens to the path's other names meanwhile.
struct FolderEntry {
  UniqueFd dir;
  std::string name;
  // The folder's path and the name, for messages and for finding the file
  // again after a crash.
  std::string path;
};

// Returned by locate_entry for a link owned by another account than this
// one or root: never an errno value, which are all positive. Such a link is
// not followed, since its owner may point it anywhere at any moment.
inline constexpr int kLinkOwnedByOtherUser = -2;

// Follows the symbolic links at the end of `path` (at most 40) and opens the
// folder that holds what they lead to. The name need not exist;
// `*through_link` tells whether a link was followed to reach it (a dangling
// link, when it does not exist). Returns 0, an errno value or
// kLinkOwnedByOtherUser.
int locate_entry(const std::string& path, FolderEntry* out, bool* through_link);

// Syncs the open folder `dir`, so that a rename or a file made in it survives
// a crash of the system. Returns 0 or errno.
int sync_folder(int dir);

}  // namespace tarno
