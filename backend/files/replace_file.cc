#include "files/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/file_lock.h"
#include "base/folder_entry.h"
#include "base/temporary_file.h"
#include "files/file_attributes.h"
#include "files/in_place_write.h"
#include "files/locked_file.h"
#include "files/rewrite_journal.h"
#include "text/os_error.h"

namespace tarno {
namespace {

// What became of an attempt to replace the file by renaming a new one over it.
enum class Renamed { kDone, kNotPossible, kFailed };

// kFailed leaves the error in `*err`, with the old file untouched.
Renamed replace_by_rename(const OpenFile& file, std::string_view content, int* err) {
  // Another link would keep the old content under its name.
  if (file.status.st_nlink != 1) return Renamed::kNotPossible;
  const int dir = file.entry.dir.get();
  TemporaryFile tmp;
  // No new file may go beside it (a group-writable keys file in a folder
  // only root may change): the file itself may still be written.
  if (tmp.create_in(dir, file.entry.name) != 0) return Renamed::kNotPossible;
  if (!carry_attributes(file.fd.get(), file.status, tmp.fd())) return Renamed::kNotPossible;

  *err = write_all(tmp.fd(), content);
  if (*err == 0 && fsync(tmp.fd()) != 0) *err = errno;
  // No room for a second copy: the file itself still has room for content
  // no longer than its own, which is what a removal writes.
  if (*err == ENOSPC || *err == EDQUOT) return Renamed::kNotPossible;
  if (*err != 0) return Renamed::kFailed;
  // Only the file that was read may be replaced: its name may since have
  // been given to another file, or a link.
  struct stat named;
  if (fstatat(dir, file.entry.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != file.status.st_dev || named.st_ino != file.status.st_ino) {
    *err = ESTALE;
    return Renamed::kFailed;
  }
  if ((*err = tmp.commit(file.entry.name)) != 0) {
    // A sticky folder lets only the file's owner replace it; a file mounted
    // over another, or a name on another file system, cannot be renamed over.
    if (*err == EPERM || *err == EACCES || *err == EBUSY || *err == EXDEV) {
      return Renamed::kNotPossible;
    }
    return Renamed::kFailed;
  }
  // Makes the rename durable. The content is replaced already, so a failure
  // here has nothing to undo and is not reported.
  sync_folder(dir);
  return Renamed::kDone;
}

// How replacing by rename ended: 0 or the error; nothing when the file has
// to be written in place instead.
std::optional<int> replaced_by_rename(const OpenFile& file, std::string_view content) {
  int err = 0;
  switch (replace_by_rename(file, content, &err)) {
    case Renamed::kDone:
      return 0;
    case Renamed::kFailed:
      return err;
    case Renamed::kNotPossible:
      return std::nullopt;
  }
  return std::nullopt;
}

// On a copy-on-write file system every overwritten block takes a new one:
// without that much room a rewrite in place fails half way, and so may
// writing the old content back. Better to refuse before the first byte.
int check_room_to_overwrite(int fd, std::size_t bytes) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return 0;  // the write itself will tell
  const bool copy_on_write = fs.f_type == BTRFS_SUPER_MAGIC;
  if (!copy_on_write) return 0;
  // Room for the data and, generously, for the file system's own records.
  const auto needed = static_cast<unsigned long long>(bytes) * 2 + 1024 * 1024;
  const auto room = static_cast<unsigned long long>(fs.f_bavail) * fs.f_bsize;
  return room >= needed ? 0 : ENOSPC;
}

std::optional<ReplaceFailure> rewrite_in_place(const OpenFile& file, std::string_view old_content,
                                               std::string_view content) {
  const int fd = file.fd.get();
  if (int err = check_room_to_overwrite(fd, std::max(old_content.size(), content.size()))) {
    return ReplaceFailure{err, {}};
  }
  RewriteJournal journal;
  std::string folder;
  if (int err = journal.begin(file, old_content, content, &folder)) {
    return ReplaceFailure{err, folder.empty() ? "(no state folder)" : folder};
  }
  const int err = write_over(fd, content);
  if (err == 0) {
    journal.finish();
    return std::nullopt;
  }
  // The same steps bring the old content back. Should they fail too, the
  // journal keeps it for the next change or start; the first error is the
  // one to report.
  if (write_over(fd, old_content) == 0) journal.finish();
  return ReplaceFailure{err, {}};
}

// Overwrites a file that is not read: the journal keeps the new content,
// so a cut rewrite is completed at the next start or write of it.
std::optional<ReplaceFailure> complete_in_place(const OpenFile& file, std::string_view content) {
  const int fd = file.fd.get();
  const auto old_size = static_cast<std::size_t>(file.status.st_size);
  if (int err = check_room_to_overwrite(fd, std::max(old_size, content.size()))) {
    return ReplaceFailure{err, {}, true};
  }
  RewriteJournal journal;
  std::string folder;
  if (int err = journal.begin_completion(file, content, &folder)) {
    return ReplaceFailure{err, folder.empty() ? "(no state folder)" : folder, true};
  }
  // A failure keeps the copy: there is no old content to go back to, and the
  // next start completes what was begun.
  if (int err = overwrite_in_pieces(fd, content)) return ReplaceFailure{err, {}, true};
  journal.finish();
  return std::nullopt;
}

std::optional<ReplaceFailure> replace_unread_file(const OpenFile& file, std::string_view content) {
  remove_stale_temporary_files(file.entry.dir.get());
  if (const auto renamed = replaced_by_rename(file, content)) {
    if (*renamed == 0) return std::nullopt;
    return ReplaceFailure{*renamed, {}};
  }
  return complete_in_place(file, content);
}

}  // namespace

std::string replace_failure_text(const ReplaceFailure& failure) {
  if (failure.journal_folder.empty()) return os_error_text(failure.err);
  return std::string("cannot save a copy of the ") + (failure.copy_of_new ? "new" : "old") +
         " content in " + failure.journal_folder + " (" + os_error_text(failure.err) +
         "), so the file was left as it was";
}

std::optional<ReplaceFailure> replace_file_content(const OpenFile& file,
                                                   std::string_view old_content,
                                                   std::string_view content) {
  remove_stale_temporary_files(file.entry.dir.get());
  if (const auto renamed = replaced_by_rename(file, content)) {
    if (*renamed == 0) return std::nullopt;
    return ReplaceFailure{*renamed, {}};
  }
  return rewrite_in_place(file, old_content, content);
}

Result<void> write_whole_file(const std::string& path, std::string_view content,
                              const WholeFileWrite& how) {
  OpenFile file;
  mode_t refused_type = 0;
  int err = open_for_change(path, how.read_old ? O_RDWR : O_WRONLY, 0, &file, &refused_type);
  if (err == 0) {
    std::optional<ReplaceFailure> failed;
    if (how.read_old) {
      std::string old_content;
      std::optional<std::uint64_t> too_large;
      if ((err = read_all(file.fd.get(), kMaxWholeFileSize, &old_content, &too_large))) {
        return Error{os_error_text(err)};
      }
      failed = replace_file_content(file, old_content, content);
    } else {
      failed = replace_unread_file(file, content);
    }
    if (failed) return Error{replace_failure_text(*failed)};
    return {};
  }
  if (err != ENOENT) return Error{open_failure_text(err, refused_type)};
  FolderEntry entry;
  bool through_link = false;
  if ((err = locate_entry(path, &entry, &through_link))) {
    return Error{open_failure_text(err, refused_type)};
  }
  // The link's target may lie anywhere: a new file is made only at a name
  // of its own, unless the caller trusts the user's own links for that.
  if (through_link && !how.make_through_link) {
    return Error{open_failure_text(kDanglingLink, refused_type)};
  }
  remove_stale_temporary_files(entry.dir.get());
  TemporaryFile tmp;
  if ((err = tmp.create_in(entry.dir.get(), entry.name, how.new_file_mode))) {
    return Error{os_error_text(err)};
  }
  if ((err = write_all(tmp.fd(), content))) return Error{os_error_text(err)};
  if (fsync(tmp.fd()) != 0) return Error{os_error_text(errno)};
  // A file made at the name meanwhile is replaced: the caller asked for this name.
  if ((err = tmp.commit(entry.name))) return Error{os_error_text(err)};
  // As above: nothing left to undo.
  sync_folder(entry.dir.get());
  return {};
}

}  // namespace tarno
