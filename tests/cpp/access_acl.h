#pragma once

// Sets a file's access ACL through its extended attribute, in the kernel's
// own form, so that the tests need no ACL tools.

#include <errno.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tarno::testing {

// Named entries of an ACL; the owner's, the owning group's, the mask's and
// others' are added with `owner_group_other` (rwx, r-x, rwx, r-x).
struct AclGrant {
  bool group;  // a named group, else a named user
  std::uint32_t id;
  bool write;
};

// 0 on success, else errno (EOPNOTSUPP where the file system has no ACLs).
inline int set_access_acl(const std::string& path, std::vector<AclGrant> grants) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kUndefinedId = 0xffffffff;
  std::vector<Entry> entries = {{0x01, 7, kUndefinedId},
                                {0x04, 5, kUndefinedId},
                                {0x10, 7, kUndefinedId},
                                {0x20, 5, kUndefinedId}};
  for (const AclGrant& g : grants) {
    entries.push_back({static_cast<std::uint16_t>(g.group ? 0x08 : 0x02),
                       static_cast<std::uint16_t>(g.write ? 7 : 5), g.id});
  }
  // The kernel takes them ordered by tag, then by id.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
  std::string bytes(4, '\0');
  const std::uint32_t version = 2;
  std::memcpy(bytes.data(), &version, 4);
  for (const Entry& e : entries) {
    char raw[8];
    std::memcpy(raw, &e.tag, 2);
    std::memcpy(raw + 2, &e.perm, 2);
    std::memcpy(raw + 4, &e.id, 4);
    bytes.append(raw, sizeof raw);
  }
  if (::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace tarno::testing
