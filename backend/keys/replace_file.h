#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "keys/file_io.h"

namespace tarno {

// Replaces the whole content of the regular file at `path`, open for writing
// as `file` (which proves that this process may write it), whose content is
// `old_content`, with `content`. Returns 0 or the errno of the failure; the
// file then holds `old_content` again.
//
// Where it can, the new content goes to a new file beside the old one, is
// synced and renamed over it, so a crash at any point leaves one of the two.
// That is done only when the new file carries the old one's owner, group,
// permission bits and extended attributes (the ACL among them) and the old
// file has no other link; a symbolic link is followed and kept. Otherwise,
// when the rename is refused (a sticky directory), and when there is no room
// for the new file, the new content is written over the old in place: every
// state a reader or a crash can meet then holds the old lines or the new ones,
// each possibly followed by blank lines (see write_over), never a mixture.
// Leftover temporary files of crashed writes in the directory are removed.
int replace_file_content(const std::string& path, const OpenFile& file,
                         std::string_view old_content, std::string_view content);

// The most of an existing file that save_whole_file reads, and only where it
// must rewrite it in place: its old content is what a failure writes back.
inline constexpr std::size_t kMaxReplacedFileSize = 64 * 1024 * 1024;

// Writes `content` as the whole file at `path`, which need not exist: the file
// afterwards holds either what it held before (or does not exist) or all of
// `content`, never a part. An existing regular file is replaced as above,
// whatever its size (EINVAL when it is no regular file); one that must be
// rewritten in place and is larger than kMaxReplacedFileSize is overwritten
// without a way back. A new one is written beside under a hidden name with the
// mode a new file gets (0666 less the umask), synced and renamed into place.
int save_whole_file(const std::string& path, std::string_view content);

}  // namespace tarno
