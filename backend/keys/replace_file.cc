#include "keys/replace_file.h"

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
#include "keys/file_attributes.h"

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
  ~TemporaryFile() { remove(); }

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

  void remove() {
    fd_.reset();
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

// Makes the rename itself durable. The content is already replaced, so a
// failure here is not reported.
void sync_directory(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) fsync(fd.get());
}

// What became of an attempt to replace the file by renaming a new one over it.
enum class Renamed { kDone, kNotPossible, kFailed };

// kFailed leaves the error in `*err`, with the old file untouched.
Renamed replace_by_rename(const std::string& path, const OpenFile& file, std::string_view content,
                          int* err) {
  // Another link would keep the old content under its name.
  if (file.status.st_nlink != 1) return Renamed::kNotPossible;
  std::string target;
  if (resolve_links(path, &target) != 0) return Renamed::kNotPossible;
  // Only the file proven writable may be replaced; the name may since have
  // come to point elsewhere.
  struct stat named;
  if (stat(target.c_str(), &named) != 0 || named.st_dev != file.status.st_dev ||
      named.st_ino != file.status.st_ino) {
    return Renamed::kNotPossible;
  }
  TemporaryFile tmp;
  // No new file may go beside it (a group-writable keys file in a directory
  // only root may change): the file itself may still be written.
  if (tmp.create_beside(target) != 0) return Renamed::kNotPossible;
  if (!carry_attributes(file.fd.get(), file.status, tmp.fd())) return Renamed::kNotPossible;

  if ((*err = write_all(tmp.fd(), content)) != 0) return Renamed::kFailed;
  if (fsync(tmp.fd()) != 0) {
    *err = errno;
    return Renamed::kFailed;
  }
  if ((*err = tmp.close()) != 0) return Renamed::kFailed;
  if (rename(tmp.path().c_str(), target.c_str()) != 0) {
    *err = errno;
    // A sticky directory lets only the file's owner replace it.
    if (*err == EPERM || *err == EACCES) return Renamed::kNotPossible;
    return Renamed::kFailed;
  }
  tmp.keep();
  sync_directory(directory_of(target));
  return Renamed::kDone;
}

// Writes `content` as the file's whole content through `fd`.
int overwrite(int fd, std::string_view content) {
  if (int err = pwrite_all(fd, content, 0)) return err;
  if (ftruncate(fd, static_cast<off_t>(content.size())) != 0) return errno;
  if (fsync(fd) != 0) return errno;
  return 0;
}

int rewrite_in_place(const OpenFile& file, std::string_view old_content, std::string_view content) {
  const int err = overwrite(file.fd.get(), content);
  // Whatever part of the new content got there goes again. Should this fail
  // too there is nothing left to try; the first error is the one to report.
  if (err != 0) overwrite(file.fd.get(), old_content);
  return err;
}

}  // namespace

int replace_file_content(const std::string& path, const OpenFile& file,
                         std::string_view old_content, std::string_view content) {
  int err = 0;
  switch (replace_by_rename(path, file, content, &err)) {
    case Renamed::kDone:
      return 0;
    case Renamed::kFailed:
      return err;
    case Renamed::kNotPossible:
      break;
  }
  return rewrite_in_place(file, old_content, content);
}

int save_whole_file(const std::string& path, std::string_view content) {
  OpenFile file;
  mode_t refused_type = 0;
  int err = open_keys_file(path, O_RDWR, 0, &file, &refused_type);
  if (err == kNotRegularFile) return EINVAL;
  if (err == 0) {
    std::string old_content;
    std::optional<std::uint64_t> too_large_size;
    if ((err = read_all(file.fd.get(), kMaxReplacedFileSize, &old_content, &too_large_size))) {
      return err;
    }
    return replace_file_content(path, file, old_content, content);
  }
  if (err != ENOENT) return err;
  TemporaryFile tmp;
  if ((err = tmp.create_beside(path, 0666))) return err;
  if ((err = write_all(tmp.fd(), content))) return err;
  if (fsync(tmp.fd()) != 0) return errno;
  if ((err = tmp.close())) return err;
  // A file made at `path` meanwhile is replaced: the user asked for this name.
  if (rename(tmp.path().c_str(), path.c_str()) != 0) return errno;
  tmp.keep();
  sync_directory(directory_of(path));
  return 0;
}

}  // namespace tarno
