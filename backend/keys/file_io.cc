#include "keys/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "base/unique_fd.h"

namespace tarno {
namespace {

// The path of the file that `path` names: itself, or the end of its chain of
// symbolic links, so that the link survives the rename.
int resolve_links(const std::string& path, std::string* target) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISLNK(st.st_mode)) {
    *target = path;
    return 0;
  }
  const std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  if (!real) return errno;
  *target = real.get();
  return 0;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A hidden name beside `target` that no one else is likely to pick; O_EXCL
// settles the rest.
std::string temporary_name_for(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  // Keep the name well under NAME_MAX whatever the original's length.
  const std::string base = target.substr(dir.size()).substr(0, 160);
  unsigned long long nonce = 0;
  if (getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof nonce)) {
    // No entropy yet (early boot): the clock still differs between attempts.
    nonce = static_cast<unsigned long long>(
                std::chrono::steady_clock::now().time_since_epoch().count()) ^
            static_cast<unsigned long long>(getpid());
  }
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", nonce);
  return dir + "." + base + suffix;
}

// A file created beside the target; removed again unless it was renamed.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    fd_.reset();
    if (!path_.empty()) unlink(path_.c_str());
  }

  int create_beside(const std::string& target, mode_t mode = 0600) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string name = temporary_name_for(target);
      const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_.reset(fd);
        path_ = std::move(name);
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Closes the descriptor, reporting what a deferred write error may surface.
  int close() {
    if (::close(fd_.release()) != 0 && errno != EINTR) return errno;
    return 0;
  }

  // After a successful rename there is nothing left to remove.
  void keep() { path_.clear(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

// For a pipe or device, which can be neither replaced nor cut to a length.
int write_in_place(const std::string& path, std::string_view content) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return write_all(fd.get(), content);
}

// For a regular file that may be written but not replaced. Nothing changes
// until the file is open; the content is cut to length only once the new
// content is all there, and it is never longer than the old one.
int overwrite_in_place(const std::string& path, std::string_view content) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  if (int err = write_all(fd.get(), content)) return err;
  if (ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) return errno;
  if (fsync(fd.get()) != 0) return errno;
  if (close(fd.release()) != 0 && errno != EINTR) return errno;
  return 0;
}

// Makes the rename itself durable. The content is already replaced, so a
// failure here is not reported.
void sync_directory(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) fsync(fd.get());
}

}  // namespace

int read_whole_file(const std::string& path, std::size_t max_size, std::string* out,
                    std::optional<std::uint64_t>* too_large_size) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  struct stat st;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_size) {
      *too_large_size = size;
      return EFBIG;
    }
    out->reserve(size);
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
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

int replace_file_content(const std::string& path, std::string_view content) {
  std::string target;
  if (int err = resolve_links(path, &target)) return err;
  struct stat old;
  if (stat(target.c_str(), &old) != 0) return errno;
  if (!S_ISREG(old.st_mode)) return write_in_place(target, content);

  TemporaryFile tmp;
  if (int err = tmp.create_beside(target)) {
    // No new file may go beside it (a group-writable keys file in a
    // directory only root may change), but the file itself may be written.
    if (err == EACCES || err == EPERM) return overwrite_in_place(target, content);
    return err;
  }
  // Owner first: changing it may clear set-id bits that fchmod then restores.
  if ((old.st_uid != geteuid() || old.st_gid != getegid()) &&
      fchown(tmp.fd(), old.st_uid, old.st_gid) != 0 && errno != EPERM) {
    return errno;
  }
  if (fchmod(tmp.fd(), old.st_mode & 07777) != 0) return errno;
  if (int err = write_all(tmp.fd(), content)) return err;
  if (fsync(tmp.fd()) != 0) return errno;
  if (int err = tmp.close()) return err;
  if (rename(tmp.path().c_str(), target.c_str()) != 0) return errno;
  tmp.keep();
  sync_directory(directory_of(target));
  return 0;
}

int save_whole_file(const std::string& path, std::string_view content) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return replace_file_content(path, content);
  if (errno != ENOENT) return errno;
  TemporaryFile tmp;
  if (int err = tmp.create_beside(path, 0666)) return err;
  if (int err = write_all(tmp.fd(), content)) return err;
  if (fsync(tmp.fd()) != 0) return errno;
  if (int err = tmp.close()) return err;
  // A file made at `path` meanwhile is replaced: the user asked for this name.
  if (rename(tmp.path().c_str(), path.c_str()) != 0) return errno;
  tmp.keep();
  sync_directory(directory_of(path));
  return 0;
}

}  // namespace tarno
