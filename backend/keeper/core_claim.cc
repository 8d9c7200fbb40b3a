/*
 * Uses an flock() on core.lock as the claim, so the lock counts and not the file's existence: a
 * leftover file blocks nobody, and nothing here deletes it.
 */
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
  // Checks the opened file, not its name, so a later swap of the name changes nothing. If fstat()
  // fails, `st` is never read.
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

bool is_core_claim(int fd, const std::string& dir) {
  const std::string path = dir + "/core.lock";
  struct stat held, named;
  // Device and inode must both match what the name refers to now, so a descriptor of a since
  // replaced core.lock fails. This does not test whether the lock is held.
  return fd >= 0 && ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         S_ISREG(held.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
         held.st_uid == ::geteuid();
}

void end_claim(UniqueFd& claim) {
  if (claim.valid() && ::flock(claim.get(), LOCK_UN) != 0) {
    // Closing still drops this copy; the others end with their holders.
  }
  claim.reset();
}

}  // namespace tarno
