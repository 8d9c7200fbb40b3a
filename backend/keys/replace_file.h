#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "keys/file_io.h"

namespace tarno {

// How a replacement failed: the errno, and where a copy of the old content
// could not be saved (then nothing of the file was changed).
struct ReplaceFailure {
  int err = 0;
  std::string journal_folder;  // empty unless the copy failed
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
// group, permission bits, extended attributes (the ACL among them) and inode
// flags, and the old file has no other link. Otherwise, when the rename is
// refused (a sticky folder, a file mounted over another, another file
// system), and when there is no room for the new file, the new content is
// written over the old in place, in pieces, after the whole old content was
// saved and synced in the rewrite journal: a crash then leaves the old or the
// new content once the journal is replayed. When no such copy can be saved,
// or a copy-on-write file system lacks the room to overwrite the file, the
// file is left untouched. Leftover temporary files of crashed writes in the
// folder are removed.
std::optional<ReplaceFailure> replace_file_content(const OpenFile& file,
                                                   std::string_view old_content,
                                                   std::string_view content);

// Writes `content` as the whole file at `path`, which need not exist, without
// ever reading it (it may be write-only). An existing regular file is
// replaced by rename as above where that keeps what it is; otherwise it is
// overwritten in place, where a failure or a crash may leave part of each
// (there is no old content to save without reading it). A new one is written
// in the folder under a hidden name with the mode a new file gets (0666 less
// the umask), synced and renamed into place. Returns the reason of a failure
// (a system error text, or why the path was refused).
Result<void> save_whole_file(const std::string& path, std::string_view content);

}  // namespace tarno
