#include "files/locked_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "base/file_lock.h"
#include "files/rewrite_journal.h"
#include "text/os_error.h"

namespace tarno {

bool still_named(const OpenFile& file) {
  struct stat named;
  return fstatat(file.entry.dir.get(), file.entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == file.status.st_dev && named.st_ino == file.status.st_ino;
}

int open_for_change(const std::string& path, int flags, mode_t create_mode, OpenFile* out,
                    mode_t* refused_type) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    OpenFile opened;
    if (int err = open_regular_file(path, flags, create_mode, &opened, refused_type)) return err;
    if (int err = lock_exclusively(opened.fd.get())) return err;
    if (!still_named(opened)) continue;
    if (int err = restore_interrupted_rewrite(opened)) return err;
    if (fstat(opened.fd.get(), &opened.status) != 0) return errno;
    *out = std::move(opened);
    return 0;
  }
  return ESTALE;
}

int mend_before_reading(const OpenFile& file, std::chrono::milliseconds limit) {
  if (!has_interrupted_rewrite(file)) return 0;
  OpenFile writable;
  writable.fd.reset(openat(file.entry.dir.get(), file.entry.name.c_str(),
                           O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!writable.fd.valid()) return errno;
  if (fstat(writable.fd.get(), &writable.status) != 0) return errno;
  // Only the file being read is mended, never one put at its name since.
  if (writable.status.st_dev != file.status.st_dev ||
      writable.status.st_ino != file.status.st_ino) {
    return 0;
  }
  writable.entry.dir.reset(fcntl(file.entry.dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!writable.entry.dir.valid()) return errno;
  writable.entry.name = file.entry.name;
  writable.entry.path = file.entry.path;
  if (int err = lock_exclusively(writable.fd.get(), limit)) return err;
  // A rewrite under way elsewhere has finished by now, its copy gone.
  return restore_interrupted_rewrite(writable);
}

int open_for_reading(const std::string& path, OpenFile* out, mode_t* refused_type, int* unsettled) {
  // One wait in all, however many locks a read takes.
  const auto deadline = std::chrono::steady_clock::now() + kFileLockWait;
  // Rounded up: a lock gives up no earlier than the deadline.
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  for (int attempt = 0; attempt < 8; ++attempt) {
    OpenFile opened;
    if (int err = open_regular_file(path, O_RDONLY, 0, &opened, refused_type)) return err;
    // Mended before the shared lock is taken: the mend waits for the
    // exclusive one, which a lock of our own would keep from it. A reader
    // that may not write the file still waits for a rewrite under way.
    int mended = mend_before_reading(opened, left());
    const int locked = lock_shared(opened.fd.get(), left());
    // The writer the mend waited for finished in time: the file is whole now
    // unless a copy of it is still there.
    if (mended == EWOULDBLOCK && locked == 0 && !has_interrupted_rewrite(opened)) mended = 0;
    // Replaced by a rename meanwhile: the new file is the one to read.
    if (locked == 0 && !still_named(opened)) continue;
    // A change cut short between the mend and the lock is mended again.
    if (locked == 0 && mended == 0 && has_interrupted_rewrite(opened)) continue;
    *unsettled = locked != 0 ? locked : mended;
    *out = std::move(opened);
    return 0;
  }
  // Found changed at each look: read as it is now.
  *unsettled = ESTALE;
  return open_regular_file(path, O_RDONLY, 0, out, refused_type);
}

std::string unsettled_text(int err) {
  return err == EWOULDBLOCK ? "it is being changed by another program (locked for longer than " +
                                  std::to_string(kFileLockWait.count() / 1000) + " s)"
                            : os_error_text(err);
}

}  // namespace tarno
