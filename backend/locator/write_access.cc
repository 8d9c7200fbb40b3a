#include "locator/write_access.h"

#include <endian.h>
#include <errno.h>
#include <sys/xattr.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "locator/private_group.h"
#include "text/os_error.h"

namespace tarno {
namespace {

// The kernel's form of an access ACL in its extended attribute: a version
// word, then one entry per user or group, all little-endian.
constexpr const char* kAclAttribute = "system.posix_acl_access";
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclWrite = 0x02;

struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

enum class AclRead { kNone, kRead, kFailed, kNoProc };

// The file's access ACL; kNone when it has only the permission bits.
AclRead read_acl(int fd, std::vector<AclEntry>* entries, int* err) {
  // An O_PATH descriptor takes no fgetxattr; its /proc link names the file.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<unsigned char> bytes;
  for (;;) {
    const ssize_t size = ::getxattr(link.c_str(), kAclAttribute, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == EOPNOTSUPP) return AclRead::kNone;
      // The link of a descriptor that is open cannot be missing: /proc is.
      if (errno == ENOENT) return AclRead::kNoProc;
      *err = errno;
      return AclRead::kFailed;
    }
    bytes.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::getxattr(link.c_str(), kAclAttribute, bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<std::size_t>(got));
      break;
    }
    // Grown between the two calls: ask again.
    if (errno != ERANGE) {
      *err = errno;
      return AclRead::kFailed;
    }
  }
  std::uint32_t version = 0;
  if (bytes.size() < sizeof version || (bytes.size() - sizeof version) % 8 != 0) {
    *err = EINVAL;
    return AclRead::kFailed;
  }
  std::memcpy(&version, bytes.data(), sizeof version);
  if (le32toh(version) != kAclVersion) {
    *err = EINVAL;
    return AclRead::kFailed;
  }
  for (std::size_t at = sizeof version; at < bytes.size(); at += 8) {
    AclEntry e{};
    std::memcpy(&e.tag, &bytes[at], 2);
    std::memcpy(&e.perm, &bytes[at + 2], 2);
    std::memcpy(&e.id, &bytes[at + 4], 4);
    entries->push_back({le16toh(e.tag), le16toh(e.perm), le32toh(e.id)});
  }
  return AclRead::kRead;
}

}  // namespace

std::optional<std::string> other_writers(int fd, const struct stat& st, const std::string& shown,
                                         uid_t user) {
  if (st.st_mode & S_IWOTH) return shown + " is world-writable";
  // With an ACL the group bits are its mask: without write there, no named
  // user or group may write either.
  if ((st.st_mode & S_IWGRP) == 0) return std::nullopt;
  std::vector<AclEntry> acl;
  int err = 0;
  const AclRead read = read_acl(fd, &acl, &err);
  if (read == AclRead::kFailed)
    return "cannot read the ACL of " + shown + ": " + os_error_text(err);
  if (read == AclRead::kNoProc)
    return "cannot read the ACL of " + shown + " without /proc, which is not mounted";
  if (read == AclRead::kNone) {
    if (is_private_group_of(st.st_gid, user)) return std::nullopt;
    return shown + " is writable by " + group_text(st.st_gid);
  }
  for (const AclEntry& e : acl) {
    if ((e.perm & kAclWrite) == 0) continue;
    if (e.tag == kAclUser && e.id != user && e.id != 0 && e.id != st.st_uid) {
      return "an ACL on " + shown + " grants write to uid " + std::to_string(e.id);
    }
    if (e.tag == kAclGroupObj && !is_private_group_of(st.st_gid, user)) {
      return shown + " is writable by " + group_text(st.st_gid);
    }
    if (e.tag == kAclGroup && !is_private_group_of(e.id, user)) {
      return "an ACL on " + shown + " grants write to " + group_text(e.id);
    }
  }
  return std::nullopt;
}

}  // namespace tarno
