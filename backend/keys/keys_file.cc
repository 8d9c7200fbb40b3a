#include "keys/keys_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "keys/file_io.h"
#include "keys/keys_text.h"
#include "text/os_error.h"
#include "text/utf8.h"

namespace tarno {
namespace {

// The file's text, strictly UTF-8, or the "Cannot read" error.
Result<std::string> read_keys_text(const std::string& keys_file) {
  std::string bytes;
  if (int err = read_whole_file(keys_file, &bytes)) {
    return Error{"Cannot read " + keys_file + ": " + os_error_text(err)};
  }
  if (!is_valid_utf8(bytes)) {
    return Error{"Cannot read " + keys_file + ": stream did not contain valid UTF-8"};
  }
  return bytes;
}

// True when the file has content whose last byte is not a LF, so a key
// appended directly would be glued to the last existing key.
bool ends_mid_line(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char last = '\n';
  return pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace

Result<std::vector<std::string>> list_keys(const std::string& keys_file) {
  auto text = read_keys_text(keys_file);
  if (!text) return Error{text.error()};
  return keys_in_text(text.value());
}

Result<void> add_key(const std::string& keys_file, const std::string& key) {
  constexpr int kAppend = O_APPEND | O_CREAT | O_CLOEXEC;
  // Read access only lets us look at the last byte; a write-only file still
  // takes the key, just without that check.
  UniqueFd fd(open(keys_file.c_str(), O_RDWR | kAppend, 0600));
  bool can_look = true;
  if (!fd.valid() && errno == EACCES) {
    fd.reset(open(keys_file.c_str(), O_WRONLY | kAppend, 0600));
    can_look = false;
  }
  if (!fd.valid()) return Error{"Cannot open " + keys_file + ": " + os_error_text(errno)};

  const bool mid_line = can_look && ends_mid_line(fd.get());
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
