#pragma once

#include <sys/types.h>

#include <string>

#include "base/unique_fd.h"

namespace tarno {

// A file written beside the one it is to replace, under a hidden name of our
// own pattern (".{name}.{16 hex digits}.tmp"), and renamed over it once
// complete. It holds an exclusive lock for as long as it is open, so that a
// leftover of a crashed write can be told from one still being written.
// Removed again unless kept.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { remove(); }

  // Creates the file beside `target` with `mode` (less the umask). Returns 0
  // or errno.
  int create_beside(const std::string& target, mode_t mode = 0600);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Closes the descriptor, reporting what a deferred write error may surface.
  int close();

  // After a successful rename there is nothing left to remove.
  void keep() { path_.clear(); }

  void remove();

 private:
  UniqueFd fd_;
  std::string path_;
};

// Whether `name` (no directory) follows the pattern of our temporary files.
bool is_temporary_file_name(const std::string& name);

// Removes the files in `dir` of our pattern that belong to this user, are
// regular files and are not locked by a write under way: leftovers of a write
// that crashed. Best effort; nothing is reported.
void remove_stale_temporary_files(const std::string& dir);

// The directory part of `path`: "." for a bare name, "/" for one at the root.
std::string directory_of(const std::string& path);

// Syncs the directory `dir`, so that a rename or a file made in it survives a
// crash of the system. Returns 0 or errno.
int sync_directory(const std::string& dir);

}  // namespace tarno
