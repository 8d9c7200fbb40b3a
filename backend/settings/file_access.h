#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarno {

// The small files the program keeps for its user: read, replaced whole, or
// removed. Each returns 0 or the errno of the first failure (write_own_file:
// its reason); every descriptor is close-on-exec and closed before they
// return.

// Reads a regular file of at most `max_size` bytes into `out` without ever
// blocking (a FIFO or device at `path` gives EINVAL, a larger file EFBIG,
// another account's link EPERM), after mending a write of it cut short
// (EWOULDBLOCK when another program held it locked too long to mend or read).
int read_small_file(const std::filesystem::path& path, std::size_t max_size, std::string* out);

// Writes `content` as the whole file at `path` (see write_whole_file): by a
// new file renamed over it where that keeps what the file is (its owner,
// mode, extended attributes, inode flags, only link), else in place with the
// old content saved in the rewrite journal first, so readers and crashes see
// the old file or the new one once the journal is replayed; after a failure
// `path` holds its old content. A symbolic link at `path` stays: the file it
// leads to is written (not one another account links to). Creates the
// missing directories above `path` (mode 0700). A new file is readable by
// its user only (0600). Returns the reason of a failure.
Result<void> write_own_file(const std::filesystem::path& path, std::string_view content);

// How many broken files are kept aside: "{name}.broken", "{name}.broken.2",
// … up to this number; a later one takes the place of the oldest.
inline constexpr int kKeptBrokenFiles = 5;

// Renames the file `path` leads to (its links followed, so a link stays) to
// the first of the kept names that is free in its folder, else over the
// oldest of them, and syncs the folder. `*moved_to` is then its new path.
int move_aside_numbered(const std::filesystem::path& path, std::filesystem::path* moved_to);

// The path move_aside_numbered would choose now.
std::filesystem::path next_aside_path(const std::filesystem::path& path);

// Makes the missing folders of `dir` (mode 0700), syncing each one's parent.
int make_parents(const std::filesystem::path& dir);

// Removes `path`; one that is not there counts as removed.
int remove_file(const std::filesystem::path& path);

}  // namespace tarno
