#include "keys/keys_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "base/unique_fd.h"
#include "keys/file_io.h"
#include "keys/keys_text.h"
#include "text/nul_character.h"
#include "text/os_error.h"
#include "text/utf8.h"

namespace tarno {
namespace {

Error cannot_read(const std::string& keys_file, const std::string& why) {
  return Error{"Cannot read " + keys_file + ": " + why};
}

Error cannot_open(const std::string& keys_file, const std::string& why) {
  return Error{"Cannot open " + keys_file + ": " + why};
}

std::string path_with_nul_text() { return nul_character_text("the path"); }

std::string too_large_text(std::optional<std::uint64_t> size) {
  const std::string limit = std::to_string(kMaxKeysFileSize) + " bytes";
  if (!size) return "the file is too large (more than " + limit + ")";
  return "the file is too large (" + std::to_string(*size) + " bytes; the limit is " + limit + ")";
}

// The file's text, strictly UTF-8, or the "Cannot read" error.
Result<std::string> read_keys_text(const std::string& keys_file) {
  if (contains_nul(keys_file)) return cannot_read(keys_file, path_with_nul_text());
  std::string bytes;
  std::optional<std::uint64_t> too_large_size;
  if (int err = read_whole_file(keys_file, kMaxKeysFileSize, &bytes, &too_large_size)) {
    return cannot_read(keys_file,
                       err == EFBIG ? too_large_text(too_large_size) : os_error_text(err));
  }
  if (!is_valid_utf8(bytes)) {
    return cannot_read(keys_file, "stream did not contain valid UTF-8");
  }
  return bytes;
}

// True when a key appended directly might be glued to the last existing key:
// the file has content whose last byte is not a LF or cannot be read. A LF
// too many only makes an empty line, which holds no key.
bool may_end_mid_line(int fd, bool readable) {
  struct stat st;
  if (fstat(fd, &st) != 0) return true;
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char last = '\n';
  if (!readable || pread(fd, &last, 1, st.st_size - 1) != 1) return true;
  return last != '\n';
}

}  // namespace

Result<std::vector<std::string>> list_keys(const std::string& keys_file) {
  auto text = read_keys_text(keys_file);
  if (!text) return Error{text.error()};
  return keys_in_text(text.value());
}

Result<void> add_key(const std::string& keys_file, const std::string& key) {
  if (contains_nul(keys_file)) return cannot_open(keys_file, path_with_nul_text());
  constexpr int kAppend = O_APPEND | O_CREAT | O_CLOEXEC;
  // Read access only lets us look at the last byte; a write-only file still
  // takes the key, on a line of its own.
  UniqueFd fd(open(keys_file.c_str(), O_RDWR | kAppend, 0600));
  bool readable = true;
  if (!fd.valid() && errno == EACCES) {
    fd.reset(open(keys_file.c_str(), O_WRONLY | kAppend, 0600));
    readable = false;
  }
  if (!fd.valid()) return cannot_open(keys_file, os_error_text(errno));

  const bool mid_line = may_end_mid_line(fd.get(), readable);
  if (int err = write_all(fd.get(), text_to_append(key, mid_line))) {
    return Error{os_error_text(err)};
  }
  // A file system may report a deferred write error only at close.
  if (close(fd.release()) != 0 && errno != EINTR) return Error{os_error_text(errno)};
  return {};
}

Result<void> remove_key(const std::string& keys_file, const std::string& key) {
  auto text = read_keys_text(keys_file);
  if (!text) return Error{text.error()};
  if (int err = replace_file_content(keys_file, text_without_key(text.value(), key))) {
    return Error{os_error_text(err)};
  }
  return {};
}

}  // namespace tarno
