#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "files/file_io.h"

namespace tarno {

// The keys file commands. Paths are used as received, opened once: the rest
// of a command works through that descriptor and its folder's. Symbolic links
// at the end of the path are followed when this user or root owns them
// ("Cannot open {path}: it is a link owned by another user" otherwise), never
// to create a file ("… it is a link to a file that does not exist"). They may
// run on any thread; add_key and remove_key take the file's lock (flock), so
// changes by several threads or processes follow one another, and list_keys
// takes it shared (waiting at most kFileLockWait), so it never reads a
// rewrite under way; each first gives the file its old content back when a
// rewrite of it was cut short, through whichever name it was made.

// list_keys and remove_key refuse a larger file: far above any real keys
// file, it keeps a wrong pick (a log of some GiB) from taking the memory.
inline constexpr std::size_t kMaxKeysFileSize = kMaxWholeFileSize;

// A path holding a NUL character is refused by every command, with nothing
// touched. So is a path that names a FIFO, a socket or a device, at once:
// "Cannot read {path}: it is a FIFO, not a regular file" (list_keys,
// remove_key) or "Cannot open {path}: …" (add_key).

// The keys in file order (blank lines left out, others unchanged). The file
// must be valid UTF-8. A rewrite of it cut short (or under way in another
// process) is mended (or waited for) first, so the list holds the old keys
// or the new ones; a user who may not write the file cannot mend it, and is
// shown what it holds.
Result<std::vector<std::string>> list_keys(const std::string& keys_file);
// Appends `key` and a LF, creating the file (mode 0600) when missing, and
// syncs it. When the file's last byte is not a LF, or cannot be read (a file
// that may be written but not read), a LF goes first so the last key stays
// whole. A key holding a LF, CR or NUL is refused, with the file untouched. A
// failed write or sync (of the file, and of its directory when this call made
// it) cuts the file back to its old length (removes it when this call made
// it), so no part of the key stays.
Result<void> add_key(const std::string& keys_file, const std::string& key);
// Drops every line whose trimmed text equals the trimmed key and rewrites the
// rest with LF endings. A file this process may not write is refused as
// add_key refuses it ("Cannot open …"), even where a new file could be made
// beside it. The file holds either the old or the new content, never a
// mixture, and the old one after every error (see replace_file_content); a
// full disk does not stop a removal.
Result<void> remove_key(const std::string& keys_file, const std::string& key);

}  // namespace tarno
