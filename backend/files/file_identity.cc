#include "files/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstring>

#include "base/unique_fd.h"

namespace tarno {

FileIdentity identity_of(int fd, const struct stat& status) {
  FileIdentity id;
  id.dev = status.st_dev;
  id.ino = status.st_ino;
  struct statx stx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME) != 0) {
    id.has_btime = true;
    id.btime_sec = stx.stx_btime.tv_sec;
    id.btime_nsec = stx.stx_btime.tv_nsec;
  }
  struct statfs fs;
  if (fstatfs(fd, &fs) == 0) {
    unsigned int words[2];
    static_assert(sizeof words == sizeof fs.f_fsid);
    std::memcpy(words, &fs.f_fsid, sizeof words);
    id.fsid = (static_cast<unsigned long long>(words[0]) << 32) | words[1];
  }
  return id;
}

SameFile same_file(const FileIdentity& saved, const std::string& saved_path,
                   const FileIdentity& now, const std::string& now_path) {
  if (saved.ino != now.ino) return SameFile::kUnknown;
  const bool both_born = saved.has_btime && now.has_btime;
  const bool born_together =
      both_born && saved.btime_sec == now.btime_sec && saved.btime_nsec == now.btime_nsec;
  // Device numbers are handed out again (a loop device, a USB disk, an
  // anonymous one of btrfs), so two file systems that both give an f_fsid
  // are told apart by it alone.
  const bool both_fsids = saved.fsid != 0 && now.fsid != 0;
  const bool same_file_system = both_fsids ? saved.fsid == now.fsid : saved.dev == now.dev;
  if (both_born && !born_together) return same_file_system ? SameFile::kNo : SameFile::kUnknown;
  // A copy applied to another file would corrupt it, so a remount is
  // recognised only by what no other file system has: its UUID, or the path
  // it was mounted at together with a birth time to the nanosecond. A
  // byte-for-byte clone of the file system (a dd copy, not a btrfs snapshot,
  // whose subvolume changes f_fsid) cannot be told from the original, nor,
  // without birth times, a new file from one whose freed inode number it
  // got; the caller's last guard, that the file holds a state the cut
  // rewrite could have left, keeps even those from touching a file whose
  // content is not a torn copy of that rewrite.
  if (same_file_system || (born_together && saved_path == now_path)) return SameFile::kYes;
  return SameFile::kUnknown;
}

bool named_on_another_device(const FileIdentity& saved, const std::string& saved_path,
                             const FileIdentity& now) {
  // O_PATH: nothing is opened for reading, no device or FIFO is touched.
  const UniqueFd fd(open(saved_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (!fd.valid() || fstat(fd.get(), &status) != 0) return false;
  const FileIdentity there = identity_of(fd.get(), status);
  return there.dev != now.dev && same_file(saved, saved_path, there, saved_path) == SameFile::kYes;
}

}  // namespace tarno
