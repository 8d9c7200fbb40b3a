#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarno {

// Small file helpers for the keys file and saved logs. Each returns 0 or the
// errno of the first failure. Every descriptor they open is close-on-exec and closed
// before they return.

// Reads the whole file into `out`, refusing one of more than `max_size` bytes
// with EFBIG: a regular file before anything is read, with its size in
// `*too_large_size`; a pipe or device (or a file that grows meanwhile) once
// the limit is passed, with `*too_large_size` left empty. `out` is then empty.
int read_whole_file(const std::string& path, std::size_t max_size, std::string* out,
                    std::optional<std::uint64_t>* too_large_size);

// Writes all of `bytes`, retrying short writes and interruptions.
int write_all(int fd, std::string_view bytes);

// Replaces the whole content of the file at `path` so that a failure at any
// point leaves the old content in place: the new content goes to a new file
// beside the old one, is synced, and is renamed over it. The new file keeps
// the old one's permission bits, and its owner and group where this process
// may set them. When `path` is a symbolic link, the file it points to is
// replaced and the link kept. A file that is not a regular file (a device, a
// pipe) cannot be replaced that way and is written in place instead. So is a
// file that may be written in a directory that may not be changed (no new
// file may be made beside it): the new content goes over the old from the
// start, the file is cut to its length and synced; a failure to open it
// leaves the old content whole, a failure after that may leave a mix.
int replace_file_content(const std::string& path, std::string_view content);

// Writes `content` as the whole file at `path`, which need not exist: the file
// afterwards holds either what it held before (or does not exist) or all of
// `content`, never a part. An existing file is replaced as above; a new one is
// written beside under a hidden name, synced and renamed into place, with the
// mode a new file gets (0666 less the umask).
int save_whole_file(const std::string& path, std::string_view content);

}  // namespace tarno
