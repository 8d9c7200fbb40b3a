#include "settings/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/temporary_file.h"
#include "base/unique_fd.h"

namespace tarno {
namespace {

int make_parents(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  if (const int err = make_parents(dir.parent_path()); err != 0) return err;
  if (::mkdir(dir.c_str(), 0700) != 0) return errno == EEXIST ? 0 : errno;
  // The new directory lasts through a crash of the system only once the one
  // holding it is synced.
  return sync_directory(directory_of(dir.string()));
}

int write_all_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

int read_small_file(const std::filesystem::path& path, std::size_t max_size, std::string* out) {
  out->clear();
  // O_NONBLOCK: opening a FIFO nobody writes must not hang the window.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return errno;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (static_cast<std::size_t>(st.st_size) > max_size) return EFBIG;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out->clear();
      return err;
    }
    if (n == 0) return 0;
    out->append(buffer, static_cast<size_t>(n));
    if (out->size() > max_size) {
      out->clear();
      return EFBIG;
    }
  }
}

int write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  const std::string dir = directory_of(path.string());
  if (const int err = make_parents(path.parent_path()); err != 0) return err;
  remove_stale_temporary_files(dir);
  TemporaryFile temp;
  if (const int err = temp.create_beside(path.string()); err != 0) return err;
  if (const int err = write_all_to(temp.fd(), content); err != 0) return err;
  if (::fsync(temp.fd()) != 0) return errno;
  if (const int err = temp.close(); err != 0) return err;
  if (::rename(temp.path().c_str(), path.c_str()) != 0) return errno;
  temp.keep();
  // Until the directory is synced, a crash of the system may bring the old
  // file back; the new one is in place either way, so this is not reported.
  sync_directory(dir);
  return 0;
}

int move_aside(const std::filesystem::path& path, const std::filesystem::path& to) {
  if (::rename(path.c_str(), to.c_str()) != 0) return errno;
  sync_directory(directory_of(path.string()));
  return 0;
}

int remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : errno;
  sync_directory(directory_of(path.string()));
  return 0;
}

}  // namespace tarno
