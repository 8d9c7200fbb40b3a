#include "keys/keys_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "base/temporary_file.h"
#include "keys/file_io.h"
#include "keys/keys_text.h"
#include "keys/replace_file.h"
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

// Why open_keys_file refused the path: its errno or what it names instead of
// a regular file.
std::string open_failure_text(int err, mode_t type) {
  if (err != kNotRegularFile) return os_error_text(err);
  const char* what = "a special file";
  if (S_ISFIFO(type)) what = "a FIFO";
  if (S_ISSOCK(type)) what = "a socket";
  if (S_ISCHR(type)) what = "a character device";
  if (S_ISBLK(type)) what = "a block device";
  return std::string("it is ") + what + ", not a regular file";
}

// The file's bytes, strictly UTF-8, or the "Cannot read" error.
Result<std::string> read_keys_text(const std::string& keys_file) {
  if (contains_nul(keys_file)) return cannot_read(keys_file, path_with_nul_text());
  OpenFile file;
  mode_t type = 0;
  if (int err = open_keys_file(keys_file, O_RDONLY, 0, &file, &type)) {
    return cannot_read(keys_file, open_failure_text(err, type));
  }
  std::string bytes;
  std::optional<std::uint64_t> too_large_size;
  if (int err = read_all(file.fd.get(), kMaxKeysFileSize, &bytes, &too_large_size)) {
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
bool may_end_mid_line(const OpenFile& file, bool readable) {
  const off_t size = file.status.st_size;
  if (size == 0) return false;
  char last = '\n';
  if (!readable || pread(file.fd.get(), &last, 1, size - 1) != 1) return true;
  return last != '\n';
}

// Opens the keys file for appending, creating it when missing; `*created`
// tells whether this call made it. Read access only lets us look at the last
// byte, so a write-only file is opened without it.
int open_for_append(const std::string& keys_file, OpenFile* file, mode_t* type, bool* readable,
                    bool* created) {
  *readable = true;
  *created = false;
  const auto open_with = [&](int access, int create) {
    return open_keys_file(keys_file, access | O_APPEND | create, 0600, file, type);
  };
  int err = open_with(O_RDWR, 0);
  if (err == EACCES) {
    *readable = false;
    err = open_with(O_WRONLY, 0);
  }
  if (err != ENOENT) return err;
  // Made here, so that a failed write removes it again rather than leave an
  // empty file behind.
  *readable = true;
  err = open_with(O_RDWR, O_CREAT | O_EXCL);
  *created = err == 0;
  if (err != EEXIST) return err;
  // Made by someone else meanwhile, or the name is a symbolic link to a file
  // yet to be made, which O_EXCL never follows.
  return open_with(O_RDWR, O_CREAT);
}

// Cuts a failed append off again.
int cut_to(int fd, off_t size) { return ftruncate(fd, size) == 0 ? 0 : errno; }

}  // namespace

Result<std::vector<std::string>> list_keys(const std::string& keys_file) {
  auto text = read_keys_text(keys_file);
  if (!text) return Error{text.error()};
  return keys_in_text(text.value());
}

Result<void> add_key(const std::string& keys_file, const std::string& key) {
  if (contains_nul(keys_file)) return cannot_open(keys_file, path_with_nul_text());
  // Written as it is, a line break would make two keys, neither of them this one.
  if (key.find_first_of("\r\n") != std::string::npos) {
    return Error{"Cannot add the key: it contains a line break"};
  }
  // The core would read the key only up to it.
  if (contains_nul(key)) return Error{"Cannot add the key: it contains a NUL character"};
  OpenFile file;
  mode_t type = 0;
  bool readable = true;
  bool created = false;
  if (int err = open_for_append(keys_file, &file, &type, &readable, &created)) {
    return cannot_open(keys_file, open_failure_text(err, type));
  }

  const int fd = file.fd.get();
  const off_t old_size = file.status.st_size;
  int err = write_all(fd, text_to_append(key, may_end_mid_line(file, readable)));
  if (err == 0 && fsync(fd) != 0) err = errno;
  // A file made here is lost in a crash of the system until its directory is
  // synced too.
  if (err == 0 && created) err = sync_directory(directory_of(keys_file));
  if (err != 0) {
    // Nothing of a key written in part may stay: its start would read as a
    // key of its own. Should that fail too, the write error is still the
    // one to report.
    if (created) {
      unlink(keys_file.c_str());
    } else {
      cut_to(fd, old_size);
    }
    return Error{os_error_text(err)};
  }
  // Synced, so a close cannot lose the key any more.
  return {};
}

Result<void> remove_key(const std::string& keys_file, const std::string& key) {
  auto text = read_keys_text(keys_file);
  if (!text) return Error{text.error()};
  // Proves that this user may write the file itself, before anything about it
  // changes: being allowed to make files beside it is not enough.
  OpenFile file;
  mode_t type = 0;
  if (int err = open_keys_file(keys_file, O_WRONLY, 0, &file, &type)) {
    return cannot_open(keys_file, open_failure_text(err, type));
  }
  const std::string& old_content = text.value();
  if (int err =
          replace_file_content(keys_file, file, old_content, text_without_key(old_content, key))) {
    return Error{os_error_text(err)};
  }
  return {};
}

}  // namespace tarno
