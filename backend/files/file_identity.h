#pragma once

#include <sys/stat.h>

#include <string>

namespace tarno {

// What tells a file from every other one, kept with a rewrite's journal copy
// so the copy is found again for the file whatever name reaches it (another
// hard link, a bind mount's source) and after its file system is mounted
// again, which may give it another device number (btrfs subvolumes, loop,
// USB and device-mapper disks).
struct FileIdentity {
  unsigned long long dev = 0, ino = 0;
  // The birth time, where the file system keeps one: a file that later got
  // the same inode number was born later.
  bool has_btime = false;
  long long btime_sec = 0;
  unsigned long long btime_nsec = 0;
  // statfs's f_fsid: made from the file system's UUID where it has one
  // (ext4, btrfs with its subvolume), so it outlives a remount; 0 where the
  // kernel gives none.
  unsigned long long fsid = 0;
};

// The identity of the file open as `fd`, whose status is `status`.
FileIdentity identity_of(int fd, const struct stat& status);

enum class SameFile {
  kYes,
  // The same file system and inode number, born at another time: the inode
  // was freed and its number given to another file.
  kNo,
  // Nothing shows it is the same file (another file system, or one that
  // cannot be recognised after a remount).
  kUnknown,
};

// Whether `now`, reached at absolute path `now_path`, is the file that was
// `saved` at `saved_path`. The inode number must match and the birth times,
// where both are known; the file system then counts as the same when its
// f_fsid is (also after a remount) or, where either has none, its device
// number is; or when the path and a known birth time both are (a remount of
// a file system whose f_fsid follows its device). The path alone never decides: another name of the
// same file is the same file, and a file at the same path may be another one.
SameFile same_file(const FileIdentity& saved, const std::string& saved_path,
                   const FileIdentity& now, const std::string& now_path);

// Whether `saved_path` still names a file that same_file takes for `saved`,
// on another device than `now`: a byte-for-byte clone of a file system (a dd
// copy, a block-level snapshot) mounted beside the original has the same
// f_fsid, inode numbers and birth times, and only the device number tells
// the two apart. A copy is then not known to belong to `now`. Another hard
// link or a bind mount's source shares the device number; after a remount
// the path names `now` itself, or nothing or another file when it moved.
// A clone mounted where the original was, the original gone, cannot be told
// from a remount of it.
bool named_on_another_device(const FileIdentity& saved, const std::string& saved_path,
                             const FileIdentity& now);

}  // namespace tarno
