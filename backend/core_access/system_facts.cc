/*
 * Collects what the kernel says about a core's file and about this process, the two inputs that
 * tunnel_capability weighs. The file's path is resolved first and each later probe uses the
 * resolved path. Failing to resolve or stat it, or finding no regular file, ends in an error; a
 * later probe that fails just leaves its flag false.
 */
#include "core_access/system_facts.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/securebits.h>
#include <stdlib.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>

#include "text/nul_character.h"
#include "text/os_error.h"

namespace tarno {
namespace {

struct CapFree {
  void operator()(void* p) const { cap_free(p); }
};
using CapPtr = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;
using CharPtr = std::unique_ptr<char, decltype(&::free)>;

Error cannot_read(const std::string& path, int err) {
  return Error{"Cannot read " + path + ": " + os_error_text(err)};
}

// A failed query reads as clear. A file has a single effective bit, which libcap shows on each
// capability it permits, so asking about CAP_NET_ADMIN is enough.
bool flag_set(cap_t caps, cap_flag_t flag) {
  cap_flag_value_t value = CAP_CLEAR;
  return cap_get_flag(caps, CAP_NET_ADMIN, flag, &value) == 0 && value == CAP_SET;
}

}  // namespace

Result<CoreFile> inspect_core_file(const std::string& path) {
  // c_str() would end at the NUL, and a different file would be inspected.
  if (contains_nul(path)) return cannot_read(path, EINVAL);
  CharPtr real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return cannot_read(path, errno);
  CoreFile file;
  file.path = real.get();
  struct stat st {};
  if (::stat(file.path.c_str(), &st) != 0) return cannot_read(file.path, errno);
  if (!S_ISREG(st.st_mode)) return Error{file.path + " is not a regular file"};
  file.device = st.st_dev;
  file.inode = st.st_ino;
  file.facts.setuid_root = (st.st_mode & S_ISUID) != 0 && st.st_uid == 0;
  // A script's file capabilities never take effect: the kernel runs its
  // interpreter with the interpreter's own.
  char head[2] = {};
  // O_NONBLOCK keeps the open from waiting should the path by now lead to a FIFO. An unreadable
  // file counts as no script.
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    file.facts.script = ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
    ::close(fd);
  }
  struct statvfs vfs {};
  file.facts.nosuid_mount = ::statvfs(file.path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID);
  // A file without capabilities has no such attribute (ENODATA); any other
  // failure is read as none too, which at worst offers a grant.
  CapPtr caps(cap_get_file(file.path.c_str()));
  if (caps) {
    file.facts.has_capabilities = true;
    file.facts.net_admin_permitted = flag_set(caps.get(), CAP_PERMITTED);
    file.facts.effective = flag_set(caps.get(), CAP_EFFECTIVE);
  }
  return file;
}

PanelCredentials read_panel_credentials() {
  PanelCredentials panel;
  panel.root = ::geteuid() == 0;
  const int bits = ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
  // A failed call gives -1, which has every bit set, so the sign is tested first; failure counts
  // as the kernel's default.
  panel.root_is_special = bits < 0 || (bits & SECBIT_NOROOT) == 0;
  panel.no_new_privs = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
  panel.net_admin_bounded = ::prctl(PR_CAPBSET_READ, CAP_NET_ADMIN, 0, 0, 0) == 1;
  panel.net_admin_ambient =
      ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_NET_ADMIN, 0, 0) == 1;
  return panel;
}

}  // namespace tarno
