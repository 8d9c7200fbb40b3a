#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "files/file_io.h"

namespace tarno {

// How a replacement failed: the errno, and where a copy of the old content
// could not be saved (then nothing of the file was changed).
struct ReplaceFailure {
  int err = 0;
  std::string journal_folder;  // empty unless the copy failed
  bool copy_of_new = false;    // the copy was of the new content alone
};

// The text of such a failure: the system error text alone, or what kept the
// old content from being saved.
std::string replace_failure_text(const ReplaceFailure& failure);

// Replaces the whole content of the regular file open (for reading and
// writing) as `file`, whose content is `old_content`, with `content`. The
// caller holds the file's lock. Returns nothing, or the failure; the file
// then holds `old_content` (or gets it back from the rewrite journal at the
// next change of it or the next start, should writing it back fail too).
//
// Where it can, the new content goes to a new file in the same folder, is
// synced and renamed over the name the file was opened by, after checking
// that the name still is that file, so a crash at any point leaves one of
// the two. That is done only when the new file carries the old one's owner,
// group, permission bits, extended attributes (the ACL among them), inode
// flags and quota project, and the old file has no other link. Otherwise
// (another link, an inode flag or project that cannot be set on a new file,
// an owner this process may not give it), when the rename is
// refused (a sticky folder, a file mounted over another, another file
// system, a folder whose project the file does not share), and when there is no room for the new
// file, the new content is written over the old in place, in pieces, after the whole old content
// was saved and synced in the rewrite journal: a crash then leaves the old or the new content once
// the journal is replayed. When no such copy can be saved, or a copy-on-write file system lacks the
// room to overwrite the file, the file is left untouched. Leftover temporary files of crashed
// writes in the folder are removed.
std::optional<ReplaceFailure> replace_file_content(const OpenFile& file,
                                                   std::string_view old_content,
                                                   std::string_view content);

// How write_whole_file treats the file at its path.
struct WholeFileWrite {
  // The mode a file made anew gets, less the umask.
  mode_t new_file_mode = 0600;
  // Whether the file is read: its old content then comes back after a
  // failure or a cut rewrite (see replace_file_content). A file that is only
  // written (a saved log, which may be write-only) is never opened for
  // reading: where it must be written in place, the journal keeps the new
  // content and a cut rewrite is completed with it instead; a failure then
  // leaves the copy for the next start or save to complete.
  bool read_old = true;
  // Whether a link of this user or root to a file that does not exist is
  // followed to make it (a dotfile manager's link to a file to come).
  bool make_through_link = false;
};

// Writes `content` as the whole file at `path`, which need not exist, under
// the file's lock; the missing folders above it are not made. An existing
// regular file is replaced as replace_file_content does (by rename where
// that keeps what the file is, else in place with the journal); a new one is
// written in the folder under a hidden name, synced and renamed into place.
// Links at the end of the path are followed as open_regular_file follows
// them. Returns the reason of a failure: a system error text, why the path
// was refused (open_failure_text) or why no copy could be saved.
Result<void> write_whole_file(const std::string& path, std::string_view content,
                              const WholeFileWrite& how);

}  // namespace tarno
