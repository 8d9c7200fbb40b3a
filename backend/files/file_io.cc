#include "files/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "text/os_error.h"

namespace tarno {

int open_regular_file(const std::string& path, int flags, mode_t create_mode, OpenFile* out,
                      mode_t* refused_type) {
  // A name that turns into a link between the look and the open is looked
  // at again, a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    FolderEntry entry;
    bool through_link = false;
    if (int err = locate_entry(path, &entry, &through_link)) return err;
    const bool create = (flags & O_CREAT) != 0;
    // Opened without O_CREAT, a name the link leads to that does not exist
    // fails rather than being made.
    const int open_flags = through_link ? flags & ~(O_CREAT | O_EXCL) : flags;
    // O_NONBLOCK matters only until the type is known: a regular file ignores it.
    const int fd = openat(entry.dir.get(), entry.name.c_str(),
                          open_flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, create_mode);
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP) continue;
      if (err == ENOENT && through_link && create) return kDanglingLink;
      // A socket cannot be opened at all, nor a FIFO for writing while no one
      // reads it: say what the path names rather than "No such device".
      struct stat st;
      if (err == ENXIO &&
          fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        *refused_type = st.st_mode & S_IFMT;
        return kNotRegularFile;
      }
      return err;
    }
    out->fd.reset(fd);
    out->entry = std::move(entry);
    if (fstat(fd, &out->status) != 0) return errno;
    if (S_ISDIR(out->status.st_mode)) return EISDIR;
    if (!S_ISREG(out->status.st_mode)) {
      *refused_type = out->status.st_mode & S_IFMT;
      return kNotRegularFile;
    }
    return 0;
  }
  return ELOOP;
}

std::string open_failure_text(int err, mode_t type) {
  if (err == kLinkOwnedByOtherUser) return "it is a link owned by another user";
  if (err == kDanglingLink) return "it is a link to a file that does not exist";
  if (err != kNotRegularFile) return os_error_text(err);
  const char* what = "a special file";
  if (S_ISFIFO(type)) what = "a FIFO";
  if (S_ISSOCK(type)) what = "a socket";
  if (S_ISCHR(type)) what = "a character device";
  if (S_ISBLK(type)) what = "a block device";
  return std::string("it is ") + what + ", not a regular file";
}

int read_all(int fd, std::size_t max_size, std::string* out,
             std::optional<std::uint64_t>* too_large_size) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_size) {
      *too_large_size = size;
      return EFBIG;
    }
    out->reserve(size);
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (static_cast<std::size_t>(n) > max_size - out->size()) {
      std::string().swap(*out);
      too_large_size->reset();
      return EFBIG;
    }
    out->append(buf, n);
  }
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(n);
  }
  return 0;
}

int pwrite_all(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(n);
    offset += n;
  }
  return 0;
}

}  // namespace tarno
