#pragma once

#include <sys/types.h>

#include <string>

#include "base/unique_fd.h"

namespace tarno {

// A file written in the folder of the one it is to replace, under a hidden
// name of our own pattern (".{name}.{16 hex digits}.tmp"), and renamed over it
// once complete. It holds an exclusive lock from its creation until after the
// rename, so that a leftover of a crashed write can be told from one still
// being written. Removed again unless committed.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { remove(); }

  // Creates the file in the open folder `dir` beside `target_name`, with
  // `mode` (less the umask). Returns 0 or errno.
  int create_in(int dir, const std::string& target_name, mode_t mode = 0600);

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // Renames the file over `target_name` in its folder while it is still
  // locked, then closes it. Returns 0 or errno; after a failure the file is
  // still there, to be removed.
  int commit(const std::string& target_name);

  void remove();

 private:
  UniqueFd dir_;
  UniqueFd fd_;
  std::string name_;
};

// Whether `name` (no directory) follows the pattern of our temporary files.
bool is_temporary_file_name(const std::string& name);

// Removes the files in the open folder `dir` of our pattern that are regular
// files and whose lock can be taken, whoever owns them: leftovers of a write
// that crashed. Best effort; nothing is reported.
void remove_stale_temporary_files(int dir);

// The directory part of `path`: "." for a bare name, "/" for one at the root.
std::string directory_of(const std::string& path);

// Syncs the directory `dir`, so that a rename or a file made in it survives a
// crash of the system. Returns 0 or errno.
int sync_directory(const std::string& dir);

}  // namespace tarno
