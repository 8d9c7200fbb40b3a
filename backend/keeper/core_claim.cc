#include "keeper/core_claim.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text/os_error.h"

namespace tarno {

Result<UniqueFd> claim_core(const std::string& dir) {
  const std::string path = dir + "/core.lock";
  UniqueFd fd(::open(path.c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd.valid()) return Error{"Cannot open " + path + ": " + os_error_text(errno)};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Error{path + " is not a file of this user"};
  }
  int r;
  do {
    r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == EWOULDBLOCK) return Error{kClaimedByAnotherPanel};
    return Error{"Cannot lock " + path + ": " + os_error_text(errno)};
  }
  return fd;
}

}  // namespace tarno
