#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarno {

// The keys file's text logic as pure functions over bytes, kept apart from
// the file I/O so each can be tested and fuzzed on its own. They accept any
// bytes: a line that is not valid UTF-8 is never blank and never matches.

// The lines of `text` without their line ends: split on LF, one CR directly
// before a LF dropped with it, no empty line after a final LF.
std::vector<std::string_view> split_key_lines(std::string_view text);

// The lines that hold a key, unchanged and in file order, duplicates kept.
std::vector<std::string> keys_in_text(std::string_view text);

// `text` without every line whose trimmed text equals the trimmed `key`;
// every other line is kept unchanged and ends with one LF.
std::string text_without_key(std::string_view text, std::string_view key);

// What to append so that `key` lands on a line of its own: a LF first when
// the existing content does not end with one, then the key and a LF.
std::string text_to_append(std::string_view key, bool content_ends_mid_line);

}  // namespace tarno
