#include "base/folder_entry.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarno {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows for a path

std::string folder_part(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_part(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens folder `dir` relative to `at` for syncing and as the base of *at
// calls; a folder that may be searched but not listed only for the latter.
int open_folder(int at, const std::string& dir, UniqueFd* out) {
  int fd = openat(at, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = openat(at, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  out->reset(fd);
  return 0;
}

}  // namespace

int locate_entry(const std::string& path, FolderEntry* out, bool* through_link) {
  *through_link = false;
  std::string current = path;
  UniqueFd dir;
  if (int err = open_folder(AT_FDCWD, folder_part(current), &dir)) return err;
  for (int hops = 0;; ++hops) {
    const std::string name = name_part(current);
    // A path naming a folder ("dir/", "..") has no name to work on.
    if (name.empty() || name == "." || name == "..") return EISDIR;
    struct stat st;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
    } else if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != geteuid() && st.st_uid != 0) return kLinkOwnedByOtherUser;
      if (hops == kMaxLinks) return ELOOP;
      char target[PATH_MAX];
      const ssize_t n = readlinkat(dir.get(), name.c_str(), target, sizeof target);
      if (n < 0) return errno;
      if (static_cast<size_t>(n) == sizeof target) return ENAMETOOLONG;
      const std::string to(target, static_cast<size_t>(n));
      if (to.empty()) return ENOENT;
      *through_link = true;
      UniqueFd next;
      if (int err = open_folder(dir.get(), folder_part(to), &next)) return err;
      dir = std::move(next);
      current = to.front() == '/' ? to : folder_part(current) + "/" + to;
      continue;
    }
    out->dir = std::move(dir);
    out->name = name;
    out->path = current;
    return 0;
  }
}

int sync_folder(int dir) {
  // Some file systems cannot sync a folder, and a folder open only for
  // searching cannot be synced at all; neither is a failure of ours.
  if (fsync(dir) != 0 && errno != EINVAL && errno != EROFS && errno != EBADF) return errno;
  return 0;
}

}  // namespace tarno
