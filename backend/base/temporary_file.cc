#include "base/temporary_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace tarno {
namespace {

constexpr std::string_view kSuffix = ".tmp";
constexpr size_t kNonceDigits = 16;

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

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Removes `name` in the directory open as `dir_fd` when it is a leftover of
// ours. The lock proves that no write holds it: a crashed writer's lock went
// with its process.
void remove_if_stale(int dir_fd, const char* name) {
  UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return;
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // The name must still be this file: it may have been renamed into place
  // and replaced by another meanwhile.
  struct stat named;
  if (fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino) {
    return;
  }
  unlinkat(dir_fd, name, 0);
}

}  // namespace

int TemporaryFile::create_beside(const std::string& target, mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = temporary_name_for(target);
    UniqueFd fd(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return errno;
    }
    // Until it is locked, a cleaner in another process may take it for a
    // leftover; one holding the lock now is about to remove it: try another
    // name. (One that removed it already makes the rename fail, reported.)
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    fd_ = std::move(fd);
    path_ = std::move(name);
    return 0;
  }
  return EEXIST;
}

int TemporaryFile::close() {
  // The lock goes with the descriptor; the content is complete by now.
  if (::close(fd_.release()) != 0 && errno != EINTR) return errno;
  return 0;
}

void TemporaryFile::remove() {
  fd_.reset();
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

bool is_temporary_file_name(const std::string& name) {
  // "." + at least one character + "." + digits + ".tmp"
  const size_t tail = 1 + kNonceDigits + kSuffix.size();
  if (name.size() < 2 + tail || name[0] != '.') return false;
  if (name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) return false;
  const size_t dot = name.size() - tail;
  if (name[dot] != '.') return false;
  for (size_t i = dot + 1; i < dot + 1 + kNonceDigits; ++i)
    if (!is_hex_digit(name[i])) return false;
  return true;
}

void remove_stale_temporary_files(const std::string& dir) {
  UniqueFd dir_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return;
  // fdopendir takes the descriptor over; keep ours for openat.
  const int listing_fd = fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return;
  const std::unique_ptr<DIR, DirClose> listing(fdopendir(listing_fd));
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  while (const dirent* entry = readdir(listing.get())) {
    if (is_temporary_file_name(entry->d_name)) remove_if_stale(dir_fd.get(), entry->d_name);
  }
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int sync_directory(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  // Some file systems cannot sync a directory; that is no failure of ours.
  if (fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) return errno;
  return 0;
}

}  // namespace tarno
