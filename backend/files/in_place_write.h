#pragma once

#include <cstddef>
#include <string_view>

namespace tarno {

// The most one write call puts over a file's old bytes. A crash inside a
// write may leave any part of it done, so a rewrite in place is a series of
// such pieces, each one a state the rewrite journal can undo.
inline constexpr std::size_t kInPlacePiece = 64 * 1024;

// Makes the file open as `fd` hold `content` in place, in pieces, such that
// every state a crash between two calls can leave holds the lines it held
// before or the lines of `content` with some of the old ones still after
// them, each followed only by blank lines:
//   - a longer content first gets its room, filled with LF: the old lines
//     and blank ones (running out of space here changes no line);
//   - then `content`, padded with LF to the file's length, is written over
//     room the file already has, and synced;
//   - only then the padding is cut off, and that is synced too.
// Returns 0 or the errno of the first failure.
int write_over(int fd, std::string_view content);

// Overwrites the file open as `fd` with `content`, in pieces, cuts it to that
// length and syncs it. Returns 0 or errno.
int overwrite_in_pieces(int fd, std::string_view content);

}  // namespace tarno
