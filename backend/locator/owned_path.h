#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace tarno {

// What a walk down a path found: whether it names anything, and if so
// whether anyone but `user` and root could change what it names.
struct OwnedPath {
  // The file the path names (links followed), opened O_PATH; invalid when
  // the path names nothing the walk could reach.
  UniqueFd file;
  // Why another account could change it, naming the file, folder or link at
  // fault; nullopt when the file, every folder above it and every link on
  // the way belong to `user` or root and no one else may write the file or
  // the folders (other_writers: a group that is the user's private group is
  // no one else; an ACL's named users and groups are).
  std::optional<std::string> distrust;
  // When the file is not a folder: the folder that holds it (O_PATH), its
  // path as a reason names it (every link followed) and the file's name in
  // it, so the file can be opened for reading without /proc.
  UniqueFd folder;
  std::string folder_path;
  std::string name;
};

// Walks `path` one name at a time from the root (a relative path from the
// working folder), following links as the system would, and judges each
// step by its own status, so what is judged is what was opened.
// Any thread; no state.
OwnedPath walk_owned_path(const std::string& path, uid_t user);

// Opens the regular file a walk found for reading, through its folder and
// name; invalid (errno set) when it cannot be opened or the name no longer
// holds the file the walk judged. Any thread.
UniqueFd open_to_read(const OwnedPath& found);

}  // namespace tarno
