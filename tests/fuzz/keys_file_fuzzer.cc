// The keys file's list, add and remove over arbitrary file bytes and keys:
// the text logic alone, then the commands on a real file in a private
// temporary directory, replaced by rename or (with a second link) rewritten
// in place.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_directory.h"
#include "keys/keys_file.h"
#include "keys/keys_text.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace {

std::string directory;   // private to this run, removed at its end
std::string keys_path;   // the one file the commands act on
std::string other_path;  // a second link to it, when a run asks for one

void remove_directory() {
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

int make_directory() {
  directory = fuzz_directory("tarno-keys-fuzz");
  keys_path = directory + "/keys.txt";
  other_path = directory + "/other.txt";
  // The rewrite journal of in-place rewrites, inside the run's own folder.
  setenv("XDG_STATE_HOME", (directory + "/state").c_str(), 1);
  std::atexit(remove_directory);
  return 0;
}

void write_file(const std::string& bytes) {
  std::ofstream(keys_path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const std::string& path = keys_path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The trimmed text of a line, or nothing for bytes that are not UTF-8.
std::optional<std::string_view> trimmed(std::string_view line) {
  if (!tarno::is_valid_utf8(line)) return std::nullopt;
  return tarno::trim_white_space(line);
}

std::vector<std::string> trimmed_all(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.emplace_back(tarno::trim_white_space(k));
  return out;
}

void check_text_logic(std::string_view text, std::string_view key) {
  // Lines: one per LF, plus a last one without LF; none holds a LF.
  const auto lines = tarno::split_key_lines(text);
  size_t lfs = 0;
  for (char c : text) lfs += c == '\n';
  FUZZ_CHECK(lines.size() == lfs + (!text.empty() && !text.ends_with('\n') ? 1 : 0));
  for (auto line : lines) FUZZ_CHECK(line.find('\n') == std::string_view::npos);

  // Listing keeps the lines that hold a key, in order, and no blank one.
  const auto keys = tarno::keys_in_text(text);
  size_t next = 0;
  for (auto line : lines) {
    const auto t = trimmed(line);
    if (t && t->empty()) continue;
    FUZZ_CHECK(next < keys.size() && keys[next] == line);
    ++next;
  }
  FUZZ_CHECK(next == keys.size());

  // Removing drops exactly the lines that match and keeps every other one,
  // unchanged and ended by one LF.
  const std::string without = tarno::text_without_key(text, key);
  std::string_view rest = without;
  const auto wanted = trimmed(key);
  for (auto line : lines) {
    const auto t = trimmed(line);
    if (wanted && t == wanted) continue;
    FUZZ_CHECK(rest.starts_with(line) && rest.substr(line.size()).starts_with('\n'));
    rest.remove_prefix(line.size() + 1);
  }
  FUZZ_CHECK(rest.empty());

  // Appending puts the key on a line of its own.
  const std::string appended = tarno::text_to_append(key, true);
  FUZZ_CHECK(appended == "\n" + std::string(key) + "\n");
  FUZZ_CHECK(tarno::text_to_append(key, false) == std::string(key) + "\n");
}

// A second link makes remove_key rewrite the file in place instead of
// replacing it; the result must be the same, under both names.
void check_commands(const std::string& text, const std::string& key, bool linked) {
  const bool readable = tarno::is_valid_utf8(text);

  write_file(text);
  unlink(other_path.c_str());
  if (linked) FUZZ_CHECK(link(keys_path.c_str(), other_path.c_str()) == 0);
  const auto listed = tarno::list_keys(keys_path);
  FUZZ_CHECK(listed.ok() == readable);
  if (listed) {
    FUZZ_CHECK(listed.value() == tarno::keys_in_text(text));
    for (const auto& k : listed.value()) {
      FUZZ_CHECK(tarno::is_valid_utf8(k));
      FUZZ_CHECK(!tarno::is_blank(k));
      FUZZ_CHECK(k.find('\n') == std::string::npos);
    }
  } else {
    FUZZ_CHECK(listed.error() ==
               "Cannot read " + keys_path + ": stream did not contain valid UTF-8");
  }

  const auto removed = tarno::remove_key(keys_path, key);
  FUZZ_CHECK(removed.ok() == readable);
  const std::string after_remove = read_file();
  FUZZ_CHECK(after_remove == (readable ? tarno::text_without_key(text, key) : text));
  if (linked) {
    FUZZ_CHECK(read_file(other_path) == after_remove);
    struct stat st;
    FUZZ_CHECK(stat(keys_path.c_str(), &st) == 0 && st.st_nlink == 2);
  }

  write_file(text);
  const auto added = tarno::add_key(keys_path, key);
  // A key with a line break would land as two keys: refused, nothing written.
  if (key.find_first_of("\r\n") != std::string::npos) {
    FUZZ_CHECK(!added.ok() && added.error() == "Cannot add the key: it contains a line break");
    FUZZ_CHECK(read_file() == text);
    return;
  }
  // A NUL would end the key for every C reader of the file: refused too.
  if (key.find('\0') != std::string::npos) {
    FUZZ_CHECK(!added.ok() && added.error() == "Cannot add the key: it contains a NUL character");
    FUZZ_CHECK(read_file() == text);
    return;
  }
  FUZZ_CHECK(added.ok());
  const bool mid_line = !text.empty() && !text.ends_with('\n');
  FUZZ_CHECK(read_file() == text + (mid_line ? "\n" : "") + key + "\n");
  // The keys that were there keep their trimmed text, and the new one
  // follows.
  if (readable && tarno::is_valid_utf8(key)) {
    auto expected = trimmed_all(listed.value());
    for (const auto& k : trimmed_all(tarno::keys_in_text(key + "\n"))) expected.push_back(k);
    const auto after = tarno::list_keys(keys_path);
    FUZZ_CHECK(after.ok() && trimmed_all(after.value()) == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return make_directory(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const bool linked = fdp.ConsumeBool();
  const std::string key = fdp.ConsumeRandomLengthString(64);
  const std::string text = fdp.ConsumeRemainingBytesAsString();
  check_text_logic(text, key);
  check_commands(text, key, linked);
  return 0;
}
