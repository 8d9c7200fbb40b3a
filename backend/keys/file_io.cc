#include "keys/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace tarno {

int open_keys_file(const std::string& path, int flags, mode_t create_mode, OpenFile* out,
                   mode_t* refused_type) {
  // O_NONBLOCK matters only until the type is known: a regular file ignores it.
  const int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, create_mode);
  if (fd < 0) {
    const int err = errno;
    // A socket cannot be opened at all, nor a FIFO for writing while no one
    // reads it: say what the path names rather than "No such device".
    struct stat st;
    if (err == ENXIO && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISDIR(st.st_mode)) {
      *refused_type = st.st_mode & S_IFMT;
      return kNotRegularFile;
    }
    return err;
  }
  out->fd.reset(fd);
  if (fstat(fd, &out->status) != 0) return errno;
  if (S_ISDIR(out->status.st_mode)) return EISDIR;
  if (!S_ISREG(out->status.st_mode)) {
    *refused_type = out->status.st_mode & S_IFMT;
    return kNotRegularFile;
  }
  return 0;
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
