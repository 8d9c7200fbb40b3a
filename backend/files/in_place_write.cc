/*
 * Puts new content over an open file's bytes by positioned writes, so the descriptor's offset
 * stays put, and returns 0 only after a successful fsync.
 */
#include "files/in_place_write.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "files/file_io.h"

namespace tarno {
namespace {

int write_pieces(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kInPlacePiece);
    if (int err = pwrite_all(fd, piece, offset)) return err;
    bytes.remove_prefix(piece.size());
    offset += static_cast<off_t>(piece.size());
  }
  return 0;
}

}  // namespace

int write_over(int fd, std::string_view content) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  auto size = static_cast<size_t>(st.st_size);
  if (content.size() > size) {
    if (int err =
            write_pieces(fd, std::string(content.size() - size, '\n'), static_cast<off_t>(size))) {
      return err;
    }
    // Growing from 4 to 10 bytes makes both sizes 10, so the padding below is empty and the cut is
    // skipped.
    size = content.size();
  }
  std::string padded(content);
  padded.append(size - content.size(), '\n');
  if (int err = write_pieces(fd, padded, 0)) return err;
  // Synced before the cut, or the shorter length could reach the disk ahead of the new bytes.
  if (fsync(fd) != 0) return errno;
  if (size == content.size()) return 0;
  if (ftruncate(fd, static_cast<off_t>(content.size())) != 0) return errno;
  if (fsync(fd) != 0) return errno;
  return 0;
}

// Unpadded, so a crash can leave new bytes running into an old line; the caller needs a saved copy
// first.
int overwrite_in_pieces(int fd, std::string_view content) {
  if (int err = write_pieces(fd, content, 0)) return err;
  if (ftruncate(fd, static_cast<off_t>(content.size())) != 0) return errno;
  if (fsync(fd) != 0) return errno;
  return 0;
}

}  // namespace tarno
