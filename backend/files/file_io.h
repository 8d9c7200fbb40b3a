#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/folder_entry.h"
#include "base/unique_fd.h"

namespace tarno {

// Small file helpers for the files the program rewrites whole (the keys
// file, its settings, a saved log). Each returns 0 or the errno of the first
// failure. Every descriptor they open is close-on-exec.

// The largest file read whole or rewritten with a journal: far above any
// keys or settings file, it keeps a wrong pick (a log of some GiB) from
// taking the memory.
inline constexpr std::size_t kMaxWholeFileSize = 64 * 1024 * 1024;

// Returned by open_regular_file for a path that names a FIFO, a socket or a
// device: never an errno value, which are all positive.
inline constexpr int kNotRegularFile = -1;

// Returned by open_regular_file asked to create a file at the end of a
// dangling link, which it never follows: the link's target may lie anywhere.
inline constexpr int kDanglingLink = -3;

// An open file, its status as it was when opened, and the folder and
// name it was opened by: the rest of a change works through these, never
// through the path again.
struct OpenFile {
  UniqueFd fd;
  struct stat status {};
  FolderEntry entry;
};

// Opens `path` once with `flags` (O_RDONLY, O_WRONLY, O_RDWR, O_APPEND,
// O_CREAT with `create_mode`) and O_NONBLOCK, so that a FIFO or a device
// never holds the caller up, then accepts only a regular file. Anything else
// is refused with kNotRegularFile and its S_IFMT type in `*refused_type`; a
// directory gives EISDIR, as reading one would. Symbolic links at the end of
// the path are followed (see locate_entry: kLinkOwnedByOtherUser), but never
// to create a file (kDanglingLink).
int open_regular_file(const std::string& path, int flags, mode_t create_mode, OpenFile* out,
                      mode_t* refused_type);

// Why open_regular_file refused a path: the system error text, or what it
// names instead of a regular file ("it is a FIFO, not a regular file"),
// "it is a link owned by another user", "it is a link to a file that does
// not exist".
std::string open_failure_text(int err, mode_t type);

// Reads `fd` from its current offset to the end into `out`, refusing more
// than `max_size` bytes with EFBIG: a regular file before anything is read,
// with its size in `*too_large_size`; anything else (or a file that grows
// meanwhile) once the limit is passed, with `*too_large_size` left empty.
// `out` is then empty.
int read_all(int fd, std::size_t max_size, std::string* out,
             std::optional<std::uint64_t>* too_large_size);

// Writes all of `bytes` at the descriptor's offset, retrying short writes and
// interruptions.
int write_all(int fd, std::string_view bytes);

// The same at file offset `offset`, leaving the descriptor's offset alone.
int pwrite_all(int fd, std::string_view bytes, off_t offset);

}  // namespace tarno
