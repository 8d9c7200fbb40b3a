#include "settings/file_access.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "base/folder_entry.h"
#include "base/temporary_file.h"
#include "base/unique_fd.h"
#include "files/file_io.h"
#include "files/locked_file.h"
#include "files/replace_file.h"
#include "text/os_error.h"

namespace tarno {
int make_parents(const std::filesystem::path& dir) {
  if (dir.empty()) return 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  if (const int err = make_parents(dir.parent_path()); err != 0) return err;
  if (::mkdir(dir.c_str(), 0700) != 0) return errno == EEXIST ? 0 : errno;
  // The new directory lasts through a crash of the system only once the one
  // holding it is synced.
  return sync_directory(directory_of(dir.string()));
}

int read_small_file(const std::filesystem::path& path, std::size_t max_size, std::string* out) {
  out->clear();
  // Opened without blocking: a FIFO nobody writes must not hang the window.
  OpenFile file;
  mode_t type = 0;
  // A write of ours cut short is mended first, one under way waited for.
  // One that cannot be mended for want of permission to write is read as it
  // is; one held locked too long fails the read, so that a torn mixture is
  // never taken for broken settings and moved aside.
  int unsettled = 0;
  if (const int err = open_for_reading(path.string(), &file, &type, &unsettled); err != 0) {
    if (err == kNotRegularFile || err == EISDIR) return EINVAL;
    return err == kLinkOwnedByOtherUser ? EPERM : err;
  }
  if (!readable_as_it_is(unsettled)) return unsettled;
  if (static_cast<std::size_t>(file.status.st_size) > max_size) return EFBIG;
  std::optional<std::uint64_t> too_large;
  if (const int err = read_all(file.fd.get(), max_size, out, &too_large); err != 0) {
    out->clear();
    return err;
  }
  return 0;
}

Result<void> write_own_file(const std::filesystem::path& path, std::string_view content) {
  if (const int err = make_parents(path.parent_path()); err != 0) return Error{os_error_text(err)};
  // A link (a dotfile manager's) stays: the file it leads to is written,
  // made there when missing.
  return write_whole_file(
      path.string(), content,
      WholeFileWrite{.new_file_mode = 0600, .read_old = true, .make_through_link = true});
}

namespace {

std::string aside_name(const std::string& name, int n) {
  return name + ".broken" + (n == 1 ? "" : "." + std::to_string(n));
}

// The folder part of an entry's path, to name a file beside it.
std::filesystem::path beside(const FolderEntry& entry, const std::string& name) {
  return std::filesystem::path(entry.path).parent_path() / name;
}

// Which of the kept names to use in `dir`: the first free one, else the
// oldest (`*taken` then says it holds an earlier broken file).
std::string pick_aside_name(int dir, const std::string& name, bool* taken) {
  *taken = false;
  std::string oldest;
  struct timespec oldest_time {};
  for (int n = 1; n <= kKeptBrokenFiles; ++n) {
    const std::string candidate = aside_name(name, n);
    struct stat st;
    if (fstatat(dir, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return candidate;
    const bool older =
        st.st_mtim.tv_sec < oldest_time.tv_sec ||
        (st.st_mtim.tv_sec == oldest_time.tv_sec && st.st_mtim.tv_nsec < oldest_time.tv_nsec);
    if (oldest.empty() || older) {
      oldest = candidate;
      oldest_time = st.st_mtim;
    }
  }
  *taken = true;
  return oldest;
}

}  // namespace

std::filesystem::path next_aside_path(const std::filesystem::path& path) {
  FolderEntry entry;
  bool through_link = false;
  if (locate_entry(path.string(), &entry, &through_link) != 0) {
    return path.string() + ".broken";
  }
  bool taken = false;
  return beside(entry, pick_aside_name(entry.dir.get(), entry.name, &taken));
}

int move_aside_numbered(const std::filesystem::path& path, std::filesystem::path* moved_to) {
  FolderEntry entry;
  bool through_link = false;
  if (const int err = locate_entry(path.string(), &entry, &through_link); err != 0) {
    return err == kLinkOwnedByOtherUser ? EPERM : err;
  }
  const int dir = entry.dir.get();
  for (int attempt = 0; attempt < 2 * kKeptBrokenFiles; ++attempt) {
    bool taken = false;
    const std::string name = pick_aside_name(dir, entry.name, &taken);
    // A free name is never taken over: another panel may have just kept a
    // broken file there.
    const unsigned flags = taken ? 0 : RENAME_NOREPLACE;
    if (::renameat2(dir, entry.name.c_str(), dir, name.c_str(), flags) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    sync_folder(dir);
    *moved_to = beside(entry, name);
    return 0;
  }
  return EEXIST;
}

int remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : errno;
  sync_directory(directory_of(path.string()));
  return 0;
}

}  // namespace tarno
