#include "files/file_attributes.h"

#include <errno.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tarno {
namespace {

// The names of the extended attributes of `fd`: none where the file system
// has none; nothing at all when they cannot be listed.
std::optional<std::vector<std::string>> attribute_names(int fd) {
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return std::nullopt;
    }
    std::string list(static_cast<size_t>(size), '\0');
    const ssize_t n = flistxattr(fd, list.data(), list.size());
    if (n < 0) {
      if (errno == ERANGE) continue;  // grown in between
      return std::nullopt;
    }
    std::vector<std::string> names;
    for (size_t start = 0; start < static_cast<size_t>(n);) {
      const size_t end = list.find('\0', start);
      if (end == std::string::npos || end >= static_cast<size_t>(n)) break;
      if (end > start) names.push_back(list.substr(start, end - start));
      start = end + 1;
    }
    return names;
  }
}

std::optional<std::string> attribute_value(int fd, const std::string& name) {
  for (;;) {
    const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return std::nullopt;
    std::string value(static_cast<size_t>(size), '\0');
    const ssize_t n = fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (n < 0) {
      if (errno == ERANGE) continue;
      return std::nullopt;
    }
    value.resize(static_cast<size_t>(n));
    return value;
  }
}

bool carry_extended_attributes(int from, int to) {
  const auto wanted = attribute_names(from);
  const auto present = attribute_names(to);
  if (!wanted || !present) return false;
  for (const std::string& name : *present) {
    if (std::find(wanted->begin(), wanted->end(), name) != wanted->end()) continue;
    if (fremovexattr(to, name.c_str()) != 0) return false;
  }
  for (const std::string& name : *wanted) {
    const auto value = attribute_value(from, name);
    if (!value || fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) {
      return false;
    }
  }
  return true;
}

// The inode flags a user may set (chattr) that say how the file is to be kept
// rather than who may change it: a file that may only be appended to or not
// changed at all could not have been written here anyway.
constexpr int kCarriedInodeFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_DIRSYNC_FL |
                                   FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_NOTAIL_FL |
                                   FS_PROJINHERIT_FL | FS_SECRM_FL | FS_UNRM_FL;

// A file system without inode flags has none to carry.
int inode_flags(int fd, bool* supported) {
  int flags = 0;
  *supported = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  return *supported ? flags : 0;
}

bool carry_inode_flags(int from, int to) {
  bool from_supported = false, to_supported = false;
  const int wanted = inode_flags(from, &from_supported) & kCarriedInodeFlags;
  int flags = inode_flags(to, &to_supported);
  if ((flags & kCarriedInodeFlags) == wanted) return true;
  if (!to_supported) return false;
  flags = (flags & ~kCarriedInodeFlags) | wanted;
  if (ioctl(to, FS_IOC_SETFLAGS, &flags) != 0) return false;
  return (inode_flags(to, &to_supported) & kCarriedInodeFlags) == wanted;
}

// The project whose quota the file's blocks count toward (xfs, ext4): a new
// file gets its folder's, or none.
bool carry_project(int from, int to) {
  struct fsxattr wanted {};
  // A file system that keeps no project has none to carry.
  if (ioctl(from, FS_IOC_FSGETXATTR, &wanted) != 0) return true;
  struct fsxattr now {};
  if (ioctl(to, FS_IOC_FSGETXATTR, &now) != 0) return wanted.fsx_projid == 0;
  if (now.fsx_projid == wanted.fsx_projid) return true;
  now.fsx_projid = wanted.fsx_projid;
  if (ioctl(to, FS_IOC_FSSETXATTR, &now) != 0) return false;
  return ioctl(to, FS_IOC_FSGETXATTR, &now) == 0 && now.fsx_projid == wanted.fsx_projid;
}

}  // namespace

bool carry_attributes(int from, const struct stat& from_status, int to) {
  struct stat st;
  if (fstat(to, &st) != 0) return false;
  // Owner first: a change of owner clears set-id bits and file capabilities,
  // which the steps after it put back.
  if (st.st_uid != from_status.st_uid || st.st_gid != from_status.st_gid) {
    if (fchown(to, from_status.st_uid, from_status.st_gid) != 0) return false;
  }
  if (!carry_extended_attributes(from, to)) return false;
  // Before any content: some (no copy-on-write) apply only to an empty file.
  if (!carry_inode_flags(from, to)) return false;
  if (!carry_project(from, to)) return false;
  // After the ACL: its mask entry follows the group bits, which match the
  // old file's mask.
  if (fchmod(to, from_status.st_mode & 07777) != 0) return false;
  // Whatever the file system made of it, only the result counts.
  if (fstat(to, &st) != 0) return false;
  return st.st_uid == from_status.st_uid && st.st_gid == from_status.st_gid &&
         (st.st_mode & 07777) == (from_status.st_mode & 07777);
}

}  // namespace tarno
