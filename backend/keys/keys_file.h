#pragma once

#include <string>
#include <vector>

#include "bridge/result.h"

namespace tarno {

// The keys in file order (blank lines left out, others unchanged).
Result<std::vector<std::string>> list_keys(const std::string& keys_file);
// Appends `key` and a LF, creating the file (mode 0600) when missing.
Result<void> add_key(const std::string& keys_file, const std::string& key);
// Drops every line whose trimmed text equals the trimmed key.
Result<void> remove_key(const std::string& keys_file, const std::string& key);

}  // namespace tarno
