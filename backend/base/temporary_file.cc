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

#include "base/folder_entry.h"

namespace tarno {
namespace {

constexpr std::string_view kSuffix = ".tmp";
constexpr size_t kNonceDigits = 16;

// A hidden name beside `target_name` that no one else is likely to pick;
// O_EXCL settles the rest.
std::string temporary_name_for(const std::string& target_name) {
  // Keep the name well under NAME_MAX whatever the original's length.
  const std::string base = target_name.substr(0, 160);
  unsigned long long nonce = 0;
  if (getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof nonce)) {
    // No entropy yet (early boot): the clock still differs between attempts.
    nonce = static_cast<unsigned long long>(
                std::chrono::steady_clock::now().time_since_epoch().count()) ^
            static_cast<unsigned long long>(getpid());
  }
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", nonce);
  return "." + base + suffix;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Whether `name` in `dir` still is the file open as `fd`.
bool still_named(int dir, const char* name, int fd) {
  struct stat open_st, named;
  return fstat(fd, &open_st) == 0 && fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == open_st.st_dev && named.st_ino == open_st.st_ino;
}

// Removes `name` in the directory open as `dir_fd` when it is a leftover of
// ours. The lock proves that no write holds it: a writer keeps it until its
// rename is done, and a crashed writer's lock went with its process. Its
// owner proves nothing: a writer gives the new file the owner of the one it
// replaces before the rename (root writing a file of another account), so a
// leftover may belong to anyone. It may also have been given a write-only
// mode (that of a write-only log), so writing opens it where reading cannot.
// One this process may not open at all cannot be locked, and stays.
void remove_if_stale(int dir_fd, const char* name) {
  constexpr int kHow = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(openat(dir_fd, name, O_RDONLY | kHow));
  if (!fd.valid() && errno == EACCES) fd = UniqueFd(openat(dir_fd, name, O_WRONLY | kHow));
  if (!fd.valid()) return;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // The name must still be this file: it may have been renamed into place
  // and replaced by another meanwhile.
  if (!still_named(dir_fd, name, fd.get())) return;
  unlinkat(dir_fd, name, 0);
}

}  // namespace

int TemporaryFile::create_in(int dir, const std::string& target_name, mode_t mode) {
  UniqueFd own_dir(fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!own_dir.valid()) return errno;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = temporary_name_for(target_name);
    UniqueFd fd(
        openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return errno;
    }
    // Until it is locked, a cleaner in another process may take it for a
    // leftover and remove it: once the lock is ours the name must still be
    // this file, else another name is tried.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(dir, name.c_str(), fd.get())) {
      continue;
    }
    dir_ = std::move(own_dir);
    fd_ = std::move(fd);
    name_ = std::move(name);
    return 0;
  }
  return EEXIST;
}

int TemporaryFile::commit(const std::string& target_name) {
  if (renameat(dir_.get(), name_.c_str(), dir_.get(), target_name.c_str()) != 0) return errno;
  name_.clear();
  // The content was synced before the rename, so a close can lose nothing;
  // the lock goes with it.
  fd_.reset();
  return 0;
}

void TemporaryFile::remove() {
  if (!name_.empty()) unlinkat(dir_.get(), name_.c_str(), 0);
  name_.clear();
  fd_.reset();
  dir_.reset();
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

void remove_stale_temporary_files(int dir) {
  // fdopendir takes the descriptor over and needs one open for reading.
  const int listing_fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  const std::unique_ptr<DIR, DirClose> listing(fdopendir(listing_fd));
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  while (const dirent* entry = readdir(listing.get())) {
    if (is_temporary_file_name(entry->d_name)) remove_if_stale(dir, entry->d_name);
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
  return sync_folder(fd.get());
}

}  // namespace tarno
