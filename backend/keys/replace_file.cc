#include "keys/replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "base/temporary_file.h"
#include "keys/file_attributes.h"

namespace tarno {
namespace {

// The path of the file that `path` names: itself, or the end of its chain of
// symbolic links, so that the link survives the rename.
int resolve_links(const std::string& path, std::string* target) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISLNK(st.st_mode)) {
    *target = path;
    return 0;
  }
  const std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  if (!real) return errno;
  *target = real.get();
  return 0;
}

// What became of an attempt to replace the file by renaming a new one over it.
enum class Renamed { kDone, kNotPossible, kFailed };

// kFailed leaves the error in `*err`, with the old file untouched.
Renamed replace_by_rename(const std::string& path, const OpenFile& file, std::string_view content,
                          int* err) {
  // Another link would keep the old content under its name.
  if (file.status.st_nlink != 1) return Renamed::kNotPossible;
  std::string target;
  if (resolve_links(path, &target) != 0) return Renamed::kNotPossible;
  // Only the file proven writable may be replaced; the name may since have
  // come to point elsewhere.
  struct stat named;
  if (stat(target.c_str(), &named) != 0 || named.st_dev != file.status.st_dev ||
      named.st_ino != file.status.st_ino) {
    return Renamed::kNotPossible;
  }
  TemporaryFile tmp;
  // No new file may go beside it (a group-writable keys file in a directory
  // only root may change): the file itself may still be written.
  if (tmp.create_beside(target) != 0) return Renamed::kNotPossible;
  if (!carry_attributes(file.fd.get(), file.status, tmp.fd())) return Renamed::kNotPossible;

  *err = write_all(tmp.fd(), content);
  if (*err == 0 && fsync(tmp.fd()) != 0) *err = errno;
  if (*err == 0) *err = tmp.close();
  // No room for a second copy: the file itself still has room for content
  // no longer than its own, which is what a removal writes.
  if (*err == ENOSPC || *err == EDQUOT) return Renamed::kNotPossible;
  if (*err != 0) return Renamed::kFailed;
  if (rename(tmp.path().c_str(), target.c_str()) != 0) {
    *err = errno;
    // A sticky directory lets only the file's owner replace it.
    if (*err == EPERM || *err == EACCES) return Renamed::kNotPossible;
    return Renamed::kFailed;
  }
  tmp.keep();
  // Makes the rename durable. The content is replaced already, so a failure
  // here has nothing to undo and is not reported.
  sync_directory(directory_of(target));
  return Renamed::kDone;
}

// Makes the file open as `fd` hold `content` in place, such that every state
// a reader or a crash can meet on the way holds either the lines it held
// before or the lines of `content`, each followed only by blank lines (which
// hold no key):
//   - a longer content first gets its room, filled with LF: the old lines
//     and blank ones (running out of space here changes no line);
//   - then one write over room the file already has puts `content` there,
//     padded with LF to the file's length, and it is synced;
//   - only then the padding is cut off, and that is synced too.
int write_over(int fd, std::string_view content) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  auto size = static_cast<size_t>(st.st_size);
  if (content.size() > size) {
    if (int err =
            pwrite_all(fd, std::string(content.size() - size, '\n'), static_cast<off_t>(size))) {
      return err;
    }
    size = content.size();
  }
  std::string padded(content);
  padded.append(size - content.size(), '\n');
  if (int err = pwrite_all(fd, padded, 0)) return err;
  if (fsync(fd) != 0) return errno;
  if (size == content.size()) return 0;
  if (ftruncate(fd, static_cast<off_t>(content.size())) != 0) return errno;
  if (fsync(fd) != 0) return errno;
  return 0;
}

// How replacing by rename ended: 0 or the error; nothing when the file has
// to be rewritten in place instead.
std::optional<int> replaced_by_rename(const std::string& path, const OpenFile& file,
                                      std::string_view content) {
  int err = 0;
  switch (replace_by_rename(path, file, content, &err)) {
    case Renamed::kDone:
      return 0;
    case Renamed::kFailed:
      return err;
    case Renamed::kNotPossible:
      return std::nullopt;
  }
  return std::nullopt;
}

int rewrite_in_place(const OpenFile& file, std::string_view old_content, std::string_view content) {
  const int err = write_over(file.fd.get(), content);
  // The same steps bring the old content back. Should they fail too there is
  // nothing left to try; the first error is the one to report.
  if (err != 0) write_over(file.fd.get(), old_content);
  return err;
}

// Writes `content` over a file too large to keep a copy of: it is what the
// user asked to replace, so a failure may leave part of each.
int overwrite_without_return(int fd, std::string_view content) {
  if (int err = pwrite_all(fd, content, 0)) return err;
  if (ftruncate(fd, static_cast<off_t>(content.size())) != 0) return errno;
  if (fsync(fd) != 0) return errno;
  return 0;
}

}  // namespace

int replace_file_content(const std::string& path, const OpenFile& file,
                         std::string_view old_content, std::string_view content) {
  remove_stale_temporary_files(directory_of(path));
  if (const auto renamed = replaced_by_rename(path, file, content)) return *renamed;
  return rewrite_in_place(file, old_content, content);
}

int save_whole_file(const std::string& path, std::string_view content) {
  OpenFile file;
  mode_t refused_type = 0;
  int err = open_keys_file(path, O_RDWR, 0, &file, &refused_type);
  if (err == kNotRegularFile) return EINVAL;
  remove_stale_temporary_files(directory_of(path));
  if (err == 0) {
    if (const auto renamed = replaced_by_rename(path, file, content)) return *renamed;
    // In place: the old content is read only to be written back after a
    // failure, and only when it is of a size to hold.
    std::string old_content;
    std::optional<std::uint64_t> too_large_size;
    err = read_all(file.fd.get(), kMaxReplacedFileSize, &old_content, &too_large_size);
    if (err == EFBIG) return overwrite_without_return(file.fd.get(), content);
    if (err != 0) return err;
    return rewrite_in_place(file, old_content, content);
  }
  if (err != ENOENT) return err;
  TemporaryFile tmp;
  if ((err = tmp.create_beside(path, 0666))) return err;
  if ((err = write_all(tmp.fd(), content))) return err;
  if (fsync(tmp.fd()) != 0) return errno;
  if ((err = tmp.close())) return err;
  // A file made at `path` meanwhile is replaced: the user asked for this name.
  if (rename(tmp.path().c_str(), path.c_str()) != 0) return errno;
  tmp.keep();
  // As above: nothing left to undo.
  sync_directory(directory_of(path));
  return 0;
}

}  // namespace tarno
