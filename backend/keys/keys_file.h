#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace tarno {

// The keys file commands. Paths are used as received. They take no lock and
// may run on any thread; concurrent writers of the same file are not
// coordinated (a key appended during a removal may be lost).

// list_keys and remove_key refuse a larger file: far above any real keys
// file, it keeps a wrong pick (a log of some GiB) from taking the memory.
inline constexpr std::size_t kMaxKeysFileSize = 64 * 1024 * 1024;

// A path holding a NUL character is refused by every command, with nothing
// touched.

// The keys in file order (blank lines left out, others unchanged). The file
// must be valid UTF-8.
Result<std::vector<std::string>> list_keys(const std::string& keys_file);
// Appends `key` and a LF, creating the file (mode 0600) when missing. When
// the file's last byte is not a LF, or cannot be read (a file that may be
// written but not read), a LF goes first so the last key stays whole.
Result<void> add_key(const std::string& keys_file, const std::string& key);
// Drops every line whose trimmed text equals the trimmed key and rewrites the
// rest with LF endings. The file is replaced whole: after a failure the old
// content is still there. Where it cannot be replaced but may be written, it
// is rewritten in place (see replace_file_content).
Result<void> remove_key(const std::string& keys_file, const std::string& key);

}  // namespace tarno
