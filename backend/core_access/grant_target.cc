#include "core_access/grant_target.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "base/unique_fd.h"
#include "text/nul_character.h"
#include "text/os_error.h"

namespace tarno {
namespace {

constexpr const char* kGrantedCapability = "cap_net_admin+ep";

struct CapFree {
  void operator()(void* p) const { cap_free(p); }
};
using CapPtr = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

bool parse_number(const std::string& text, std::uint64_t* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

Error refusing(const std::string& path, const std::string& why) {
  return Error{"Refusing " + path + ": " + why};
}

}  // namespace

Result<GrantTarget> parse_grant_args(const std::vector<std::string>& args) {
  const Error usage{"usage: tarno-gui-grant-core PATH DEVICE INODE"};
  if (args.size() != 3) return usage;
  GrantTarget target;
  target.path = args[0];
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!parse_number(args[1], &device) || !parse_number(args[2], &inode)) return usage;
  target.device = static_cast<dev_t>(device);
  target.inode = static_cast<ino_t>(inode);
  if (target.path.empty() || target.path[0] != '/' || contains_nul(target.path)) {
    return refusing(target.path, "not an absolute path");
  }
  return target;
}

Result<void> grant_tunnel_capability(const GrantTarget& target) {
  const std::string& path = target.path;
  // O_NONBLOCK: a FIFO put in the core's place must not hold the helper up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return refusing(path, "it is a symbolic link");
    return Error{"Cannot open " + path + ": " + os_error_text(errno)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Error{"Cannot open " + path + ": " + os_error_text(errno)};
  if (!S_ISREG(st.st_mode)) return refusing(path, "not a regular file");
  if (st.st_dev != target.device || st.st_ino != target.inode) {
    return refusing(path, "it is not the file the panel checked");
  }
  // With an access control list the group bits are its mask, so they cover
  // every named user and group too.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refusing(path, "users other than root and its owner may write it");
  }
  CapPtr caps(cap_from_text(kGrantedCapability));
  if (!caps) return Error{"Cannot set the capability: " + os_error_text(errno)};
  if (cap_set_fd(fd.get(), caps.get()) != 0) {
    return Error{"Cannot set the capability on " + path + ": " + os_error_text(errno)};
  }
  return {};
}

}  // namespace tarno
