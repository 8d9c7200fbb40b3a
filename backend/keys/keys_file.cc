#include "keys/keys_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "base/file_lock.h"
#include "base/folder_entry.h"
#include "files/file_io.h"
#include "files/locked_file.h"
#include "files/replace_file.h"
#include "files/rewrite_journal.h"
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

// A refused open as `verb` tells it; another account's link is refused for
// what it is whatever was asked.
Error refused(const std::string& keys_file, int err, mode_t type,
              Error (*verb)(const std::string&, const std::string&)) {
  if (err == kLinkOwnedByOtherUser) return cannot_open(keys_file, open_failure_text(err, type));
  return verb(keys_file, open_failure_text(err, type));
}

// The bytes of the open file, strictly UTF-8, or the "Cannot read" error.
Result<std::string> read_keys_bytes(const std::string& keys_file, const OpenFile& file) {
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
    return open_regular_file(keys_file, access | O_APPEND | create, 0600, file, type);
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
  // Made by someone else meanwhile.
  return open_with(O_RDWR, O_CREAT);
}

// Cuts a failed append off again.
int cut_to(int fd, off_t size) { return ftruncate(fd, size) == 0 ? 0 : errno; }

// Removes the file this call made, if its name still is that file.
void remove_made_file(const OpenFile& file) {
  struct stat named;
  if (fstatat(file.entry.dir.get(), file.entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == file.status.st_dev && named.st_ino == file.status.st_ino) {
    unlinkat(file.entry.dir.get(), file.entry.name.c_str(), 0);
  }
}

}  // namespace

Result<std::vector<std::string>> list_keys(const std::string& keys_file) {
  if (contains_nul(keys_file)) return cannot_read(keys_file, path_with_nul_text());
  OpenFile file;
  mode_t type = 0;
  int unsettled = 0;
  if (int err = open_for_reading(keys_file, &file, &type, &unsettled)) {
    return refused(keys_file, err, type, cannot_read);
  }
  // A rewrite cut short, or under way, would show lines that were never
  // keys. A user who may only read the file cannot mend it: the list then
  // shows it as it is.
  if (!readable_as_it_is(unsettled)) return cannot_read(keys_file, unsettled_text(unsettled));
  auto text = read_keys_bytes(keys_file, file);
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
  // Appends wait for a change of the same file under way, which would
  // otherwise lose them: a removal that renamed a new file into place leaves
  // the one opened here behind.
  for (int attempt = 0;; ++attempt) {
    if (int err = open_for_append(keys_file, &file, &type, &readable, &created)) {
      return cannot_open(keys_file, open_failure_text(err, type));
    }
    if (int err = lock_exclusively(file.fd.get())) return Error{os_error_text(err)};
    if (still_named(file)) break;
    if (attempt == 8) return Error{os_error_text(ESTALE)};
  }
  const int fd = file.fd.get();
  if (int err = restore_interrupted_rewrite(file)) return Error{os_error_text(err)};
  if (fstat(fd, &file.status) != 0) return Error{os_error_text(errno)};
  const off_t old_size = file.status.st_size;
  int err = write_all(fd, text_to_append(key, may_end_mid_line(file, readable)));
  if (err == 0 && fsync(fd) != 0) err = errno;
  // A file made here is lost in a crash of the system until its folder is
  // synced too.
  if (err == 0 && created) err = sync_folder(file.entry.dir.get());
  if (err != 0) {
    // Nothing of a key written in part may stay: its start would read as a
    // key of its own. Should that fail too, the write error is still the
    // one to report.
    if (created) {
      remove_made_file(file);
    } else {
      cut_to(fd, old_size);
    }
    return Error{os_error_text(err)};
  }
  // Synced, so a close cannot lose the key any more.
  return {};
}

Result<void> remove_key(const std::string& keys_file, const std::string& key) {
  if (contains_nul(keys_file)) return cannot_read(keys_file, path_with_nul_text());
  OpenFile file;
  mode_t type = 0;
  if (int err = open_for_change(keys_file, O_RDWR, 0, &file, &type)) {
    // Not allowed to write it: whether it may be read decides what to say,
    // as reading comes first.
    const bool denied = err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY;
    if (denied && faccessat(AT_FDCWD, keys_file.c_str(), R_OK, AT_EACCESS) == 0) {
      return cannot_open(keys_file, open_failure_text(err, type));
    }
    return refused(keys_file, err, type, cannot_read);
  }
  auto text = read_keys_bytes(keys_file, file);
  if (!text) return Error{text.error()};
  const std::string& old_content = text.value();
  if (const auto failed =
          replace_file_content(file, old_content, text_without_key(old_content, key))) {
    return Error{replace_failure_text(*failed)};
  }
  return {};
}

}  // namespace tarno
