#include "files/rewrite_journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/file_lock.h"
#include "base/folder_entry.h"
#include "base/temporary_file.h"
#include "files/file_identity.h"
#include "files/file_io.h"
#include "text/os_error.h"

namespace tarno {
namespace {

// Version 4 adds the file system's f_fsid, by which a copy is found again
// after a remount. Version 3 added the direction: a copy of a file that is
// not read (a log saved over a write-only file) holds only the new content,
// which a cut rewrite is completed with. Version 2 copies hold both and roll
// back.
constexpr std::string_view kMagic = "tarno-gui rewrite journal 4\n";
constexpr std::string_view kMagicV3 = "tarno-gui rewrite journal 3\n";
constexpr std::string_view kMagicV2 = "tarno-gui rewrite journal 2\n";
// Enough of a copy to hold its header and path.
constexpr std::size_t kJournalHeadSize = 512 + PATH_MAX;
constexpr std::string_view kSuffix = ".journal";
// A copy is of two such files or less, plus its header.
constexpr std::size_t kMaxJournalSize = 2 * kMaxWholeFileSize + 64 * 1024;

void say(const std::string& text) { std::fprintf(stderr, "tarno-gui: %s\n", text.c_str()); }

// For what every list or read would find again: said once a run.
void say_once(const std::string& text) {
  static std::mutex guard;
  static std::set<std::string> said;
  {
    const std::lock_guard<std::mutex> lock(guard);
    if (!said.insert(text).second) return;
  }
  say(text);
}

// The absolute path of the entry, the same however the page named it: the
// open folder's own path where /proc gives it.
std::string absolute_path_of(const FolderEntry& entry) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", entry.dir.get());
  std::string folder(PATH_MAX, '\0');
  const ssize_t n = readlink(link, folder.data(), folder.size());
  if (n > 0 && static_cast<size_t>(n) < folder.size() && folder[0] == '/') {
    folder.resize(static_cast<size_t>(n));
    if (folder == "/") folder.clear();
    return folder + "/" + entry.name;
  }
  if (!entry.path.empty() && entry.path[0] == '/') return entry.path;
  std::string cwd(PATH_MAX, '\0');
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return entry.path;
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd + "/" + entry.path;
}

// A name of its own for each copy, so that no copy ever replaces another
// (one kept for a file out of reach, say); copies are found by the identity
// they hold, never by name. Of fixed length, so the writes a copy takes do
// not vary with the file.
int new_journal_name(const struct stat& status, std::string* name) {
  unsigned long long token = 0;
  for (;;) {
    const ssize_t n = getrandom(&token, sizeof token, 0);
    if (n == static_cast<ssize_t>(sizeof token)) break;
    if (n < 0 && errno != EINTR) return errno;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%016llx-%016llx",
                static_cast<unsigned long long>(status.st_ino), token);
  *name = std::string(text) + std::string(kSuffix);
  return 0;
}

// Opens (making it when missing) folder `name` in `at`, owned by this user
// and private to it.
int open_private_folder(int at, const std::string& name, UniqueFd* out) {
  if (mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  UniqueFd fd(openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errno;
  if (st.st_uid != geteuid()) return EPERM;
  if ((st.st_mode & 077) != 0 && fchmod(fd.get(), 0700) != 0) return errno;
  *out = std::move(fd);
  return 0;
}

// Opens the journal folder, making what is missing of it.
int open_journal_folder(UniqueFd* out) {
  const std::string folder = rewrite_journal_folder();
  if (folder.empty()) return ENOENT;
  // The state folder itself and those above it are the user's to make.
  const std::string state = directory_of(directory_of(folder));
  for (size_t slash = state.find('/', 1);; slash = state.find('/', slash + 1)) {
    const std::string made = state.substr(0, slash);
    if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) break;
  }
  UniqueFd state_fd(open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!state_fd.valid()) return errno;
  UniqueFd app;
  if (int err = open_private_folder(state_fd.get(), TARNO_STATE_FOLDER_NAME, &app)) return err;
  return open_private_folder(app.get(), "journal", out);
}

// Opens the journal folder that exists: 0, ENOENT when there is none, or
// another errno when it is not to be trusted (said on standard error unless
// `quiet`: a look that only asks whether there is a copy).
int open_trusted_journal_folder(UniqueFd* out, bool quiet = false) {
  const std::string folder = rewrite_journal_folder();
  if (folder.empty()) return ENOENT;
  UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err != ENOENT && !quiet) {
      say("the rewrite journal " + folder + " is not used: " + os_error_text(err));
    }
    return err;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errno;
  // Another account could put any content there for any file of ours.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    if (quiet) return EPERM;
    say("the rewrite journal " + folder +
        " is not used: it must belong to this user and be closed to others");
    return EPERM;
  }
  *out = std::move(fd);
  return 0;
}

struct Saved {
  FileIdentity id;
  std::string path;
  std::string old_content, new_content;
  unsigned long long old_size = 0;
  // Only the new content was kept: a cut rewrite is completed, not undone.
  bool completes = false;
};

enum class Read { kOk, kAbsent, kUntrusted, kUnreadable, kMalformed };

// Reads and checks a copy; only its header and path (`saved`'s contents
// left empty) when `head_only`. Copies are made whole under another name, so
// a malformed one is not of this version or not ours.
Read read_journal(int folder, const std::string& name, Saved* saved, bool head_only = false) {
  UniqueFd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) return Read::kAbsent;
    say("the rewrite journal copy " + name + " is not used: " + os_error_text(err));
    return err == ELOOP ? Read::kUntrusted : Read::kUnreadable;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Read::kUnreadable;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    say("the rewrite journal copy " + name +
        " is not used: it must be a file of this user closed to others");
    return Read::kUntrusted;
  }
  std::string bytes;
  if (head_only) {
    bytes.resize(kJournalHeadSize);
    const ssize_t n = pread(fd.get(), bytes.data(), bytes.size(), 0);
    if (n < 0) return Read::kUnreadable;
    bytes.resize(static_cast<size_t>(n));
  } else {
    std::optional<std::uint64_t> too_large;
    if (read_all(fd.get(), kMaxJournalSize, &bytes, &too_large) != 0) return Read::kUnreadable;
  }
  int version = 0;
  if (bytes.compare(0, kMagic.size(), kMagic) == 0) version = 4;
  if (bytes.compare(0, kMagicV3.size(), kMagicV3) == 0) version = 3;
  if (bytes.compare(0, kMagicV2.size(), kMagicV2) == 0) version = 2;
  if (version == 0) return Read::kMalformed;
  const size_t line_end = bytes.find('\n', kMagic.size());
  if (line_end == std::string::npos) return Read::kMalformed;
  unsigned long long old_size = 0, new_size = 0, path_size = 0;
  int completes = 0, has_btime = 0;
  const std::string line = bytes.substr(kMagic.size(), line_end - kMagic.size());
  FileIdentity& id = saved->id;
  int fields = 0;
  if (version == 4) {
    fields = std::sscanf(line.c_str(), "%llu %llu %d %lld %llu %llx %llu %llu %llu %d", &id.dev,
                         &id.ino, &has_btime, &id.btime_sec, &id.btime_nsec, &id.fsid, &old_size,
                         &new_size, &path_size, &completes);
  } else {
    fields = std::sscanf(line.c_str(), "%llu %llu %d %lld %llu %llu %llu %llu %d", &id.dev, &id.ino,
                         &has_btime, &id.btime_sec, &id.btime_nsec, &old_size, &new_size,
                         &path_size, &completes);
  }
  const int expected_fields = version == 4 ? 10 : version == 3 ? 9 : 8;
  if (fields != expected_fields || (completes != 0 && completes != 1) ||
      (has_btime != 0 && has_btime != 1)) {
    return Read::kMalformed;
  }
  id.has_btime = has_btime != 0;
  const size_t body = line_end + 1;
  if (head_only) {
    if (bytes.size() - body < path_size) return Read::kMalformed;
    saved->path = bytes.substr(body, path_size);
    return Read::kOk;
  }
  const unsigned long long old_kept = completes ? 0 : old_size;
  if (bytes.size() - body != path_size + old_kept + new_size) return Read::kMalformed;
  saved->path = bytes.substr(body, path_size);
  saved->old_content = bytes.substr(body + path_size, old_kept);
  saved->new_content = bytes.substr(body + path_size + old_kept);
  saved->old_size = old_size;
  saved->completes = completes != 0;
  return Read::kOk;
}

// The names of the copies in the journal folder.
std::vector<std::string> journal_names(int folder) {
  std::vector<std::string> names;
  const int listing_fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return names;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(listing_fd), &closedir);
  if (!listing) {
    close(listing_fd);
    return names;
  }
  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name.size() > kSuffix.size() &&
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the copy `name`, read as `saved`, was made of the file `now` at
// `path`. One that has its inode number but is not known to be of it is
// named on standard error (once), not left to be found by no one: a file
// system whose f_fsid follows its device, remounted elsewhere, or a clone
// of the file system.
SameFile copy_belongs_to(const std::string& name, const Saved& saved, const FileIdentity& now,
                         const std::string& path) {
  const SameFile same = same_file(saved.id, saved.path, now, path);
  if (same != SameFile::kUnknown && named_on_another_device(saved.id, saved.path, now)) {
    say_once(path + " may be a clone of " + saved.path +
             " (same file system, inode and birth time, another device); the copy " + name +
             " made of the latter's rewrite cut short is left alone");
    return SameFile::kUnknown;
  }
  if (same == SameFile::kUnknown && saved.id.ino == now.ino) {
    say_once(path + " is not known to be " + saved.path +
             ", whose rewrite was cut short; its copy " + name + " is kept in " +
             rewrite_journal_folder());
  }
  return same;
}

// The copies made of the open `file`, through whatever name: those whose
// identity matches it, or shows its inode number given to it anew.
std::vector<std::string> copies_of(int folder, const OpenFile& file) {
  std::vector<std::string> found;
  const FileIdentity now = identity_of(file.fd.get(), file.status);
  const std::string path = absolute_path_of(file.entry);
  for (const std::string& name : journal_names(folder)) {
    Saved saved;
    const Read read = read_journal(folder, name, &saved, true);
    // One that cannot be read is set aside by the start that lists them all.
    if (read != Read::kOk) continue;
    if (copy_belongs_to(name, saved, now, path) != SameFile::kUnknown) found.push_back(name);
  }
  return found;
}

// Writes `content` back as the whole file and syncs it.
int write_back(int fd, std::string_view content) {
  // Opened for appending (add_key), a positioned write would append anyway.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  if ((flags & O_APPEND) != 0 && fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return errno;
  const int err = pwrite_all(fd, content, 0);
  if ((flags & O_APPEND) != 0 && fcntl(fd, F_SETFL, flags) != 0 && err == 0) return errno;
  if (err != 0) return err;
  if (ftruncate(fd, static_cast<off_t>(content.size())) != 0) return errno;
  if (fsync(fd) != 0) return errno;
  return 0;
}

// Returns 0 or errno. A copy that cannot be removed (a journal folder made
// read-only) is said once: every read finds it again, and its file already
// holds a whole content, so nothing is rewritten for it again.
int remove_journal(int folder, const std::string& name) {
  if (unlinkat(folder, name.c_str(), 0) != 0) {
    const int err = errno;
    say_once("cannot remove the rewrite journal copy " + rewrite_journal_folder() + "/" + name +
             ": " + os_error_text(err));
    return err;
  }
  return sync_folder(folder);
}

// Keeps a copy that must not be applied under a name no start or change
// looks at, for the user to judge; nothing is deleted.
void set_aside(int folder, const std::string& name, const std::string& path,
               const std::string& why) {
  std::string stale = name + ".stale";
  for (int n = 2; renameat2(folder, name.c_str(), folder, stale.c_str(), RENAME_NOREPLACE) != 0;
       ++n) {
    if (errno != EEXIST || n > 100) {
      say(path + " " + why + "; its copy " + name + " stays in " + rewrite_journal_folder());
      return;
    }
    stale = name + "." + std::to_string(n) + ".stale";
  }
  sync_folder(folder);
  say(path + " " + why + ", so it was left alone; the old content is kept in " +
      rewrite_journal_folder() + "/" + stale);
}

// The whole content of the open file, the offset left at its start.
int read_current(int fd, std::string* out) {
  if (lseek(fd, 0, SEEK_SET) < 0) return errno;
  std::optional<std::uint64_t> too_large;
  const int err = read_all(fd, kMaxJournalSize, out, &too_large);
  if (lseek(fd, 0, SEEK_SET) < 0 && err == 0) return errno;
  return err;
}

bool readable(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_WRONLY;
}

enum class Outcome { kRestored, kUnneeded, kSetAside, kKept };

// Completes the rewrite a copy of the new content alone was made for: the
// old content was never read, so the file is judged by what the cut writes
// can leave (the new bytes from the start, the old length or more) and, when
// it cannot be read either, by its length alone.
Outcome complete(int folder, const std::string& name, const Saved& saved, const OpenFile& file,
                 int* err) {
  const int fd = file.fd.get();
  bool could_leave = false;
  if (readable(fd)) {
    std::string current;
    if ((*err = read_current(fd, &current)) != 0) return Outcome::kKept;
    if (current == saved.new_content) {
      if (fsync(fd) != 0) {
        *err = errno;
        return Outcome::kKept;
      }
      *err = remove_journal(folder, name);
      return Outcome::kUnneeded;
    }
    could_leave = completion_could_leave(current, saved.old_size, saved.new_content);
  } else {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      *err = errno;
      return Outcome::kKept;
    }
    const auto size = static_cast<unsigned long long>(st.st_size);
    could_leave = size == saved.old_size || size == saved.new_content.size() ||
                  (size > saved.old_size && size < saved.new_content.size());
  }
  if (!could_leave) {
    set_aside(folder, name, saved.path, "was changed after its rewrite was cut short");
    return Outcome::kSetAside;
  }
  if ((*err = write_back(fd, saved.new_content)) != 0) return Outcome::kKept;
  *err = remove_journal(folder, name);
  return Outcome::kRestored;
}

// Applies the copy `name`, read as `saved`, to the open `file` when it still
// is the file the copy was made of and holds a state the cut rewrite could
// have left: the old content comes back, or for a copy of the new content
// alone the rewrite is completed. `*err` gets the error that kept it from
// being applied.
Outcome settle(int folder, const std::string& name, const Saved& saved, const OpenFile& file,
               int* err) {
  *err = 0;
  const FileIdentity now = identity_of(file.fd.get(), file.status);
  const SameFile same = copy_belongs_to(name, saved, now, absolute_path_of(file.entry));
  if (same == SameFile::kNo) {
    // The inode the copy was made of is freed: its number went to another file.
    set_aside(folder, name, saved.path, "is another file than the one whose rewrite was cut short");
    return Outcome::kSetAside;
  }
  if (same == SameFile::kUnknown) {
    say(saved.path + " is not known to be the file whose rewrite was cut short; its copy " + name +
        " is kept for a later start or change");
    return Outcome::kKept;
  }
  if (saved.completes) return complete(folder, name, saved, file, err);
  std::string current;
  if ((*err = read_current(file.fd.get(), &current)) != 0) return Outcome::kKept;
  if (current == saved.old_content) {
    *err = remove_journal(folder, name);
    return Outcome::kUnneeded;
  }
  // Only the removal of the copy was cut short.
  if (current == saved.new_content) {
    if (fsync(file.fd.get()) != 0) {
      *err = errno;
      return Outcome::kKept;
    }
    *err = remove_journal(folder, name);
    return Outcome::kUnneeded;
  }
  if (!rewrite_could_leave(current, saved.old_content, saved.new_content)) {
    set_aside(folder, name, saved.path, "was changed after its rewrite was cut short");
    return Outcome::kSetAside;
  }
  if ((*err = write_back(file.fd.get(), saved.old_content)) != 0) return Outcome::kKept;
  *err = remove_journal(folder, name);
  return Outcome::kRestored;
}

}  // namespace

std::string rewrite_journal_folder() {
  std::string state;
  const char* xdg = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  // A relative value is invalid and ignored.
  if (xdg && xdg[0] == '/') {
    state = xdg;
  } else if (home && home[0] == '/') {
    state = std::string(home) + "/.local/state";
  } else {
    return {};
  }
  return state + "/" + TARNO_STATE_FOLDER_NAME + "/journal";
}

int RewriteJournal::begin(const OpenFile& file, std::string_view old_content,
                          std::string_view new_content, std::string* folder) {
  return save(file, old_content.size(), &old_content, new_content, folder);
}

int RewriteJournal::begin_completion(const OpenFile& file, std::string_view new_content,
                                     std::string* folder) {
  return save(file, static_cast<std::size_t>(file.status.st_size), nullptr, new_content, folder);
}

int RewriteJournal::save(const OpenFile& file, std::size_t old_size,
                         const std::string_view* old_content, std::string_view new_content,
                         std::string* folder) {
  *folder = rewrite_journal_folder();
  // What the copy holds must be readable again.
  if (new_content.size() > kMaxWholeFileSize ||
      (old_content && old_content->size() > kMaxWholeFileSize)) {
    return EFBIG;
  }
  UniqueFd dir;
  if (int err = open_journal_folder(&dir)) return err;
  remove_stale_temporary_files(dir.get());
  const std::string path = absolute_path_of(file.entry);
  std::string name;
  if (int err = new_journal_name(file.status, &name)) return err;
  const FileIdentity id = identity_of(file.fd.get(), file.status);
  char header[256];
  // Fixed widths: a copy of the same file and content is always as long, so
  // the writes it takes do not vary with its inode number or birth time.
  std::snprintf(header, sizeof header,
                "%020llu %020llu %d %020lld %09llu %016llx %020llu %020llu %020llu %d\n", id.dev,
                id.ino, id.has_btime ? 1 : 0, id.btime_sec, id.btime_nsec, id.fsid,
                static_cast<unsigned long long>(old_size),
                static_cast<unsigned long long>(new_content.size()),
                static_cast<unsigned long long>(path.size()), old_content ? 0 : 1);
  // Complete and synced under another name first: a copy under its own name
  // is always whole.
  TemporaryFile tmp;
  if (int err = tmp.create_in(dir.get(), name)) return err;
  std::string head = std::string(kMagic) + header + path;
  if (int err = write_all(tmp.fd(), head)) return err;
  if (old_content) {
    if (int err = write_all(tmp.fd(), *old_content)) return err;
  }
  if (int err = write_all(tmp.fd(), new_content)) return err;
  if (fsync(tmp.fd()) != 0) return errno;
  if (int err = tmp.commit(name)) return err;
  if (int err = sync_folder(dir.get())) {
    unlinkat(dir.get(), name.c_str(), 0);  // best effort: the sync's error is the one to report
    return err;
  }
  folder_ = std::move(dir);
  name_ = name;
  return 0;
}

void RewriteJournal::finish() {
  if (name_.empty()) return;
  // Left behind, the copy is found by the next read, its file whole.
  remove_journal(folder_.get(), name_);
  name_.clear();
  folder_.reset();
}

bool completion_could_leave(std::string_view current, std::size_t old_size,
                            std::string_view new_content) {
  if (current == new_content) return true;
  // The new bytes go from the start in order and the cut comes last: up to
  // the old length anything of the old content may follow them; past it,
  // only new bytes are there.
  const size_t same = static_cast<size_t>(
      std::mismatch(current.begin(), current.end(), new_content.begin(), new_content.end()).first -
      current.begin());
  if (current.size() == old_size) return true;
  return current.size() > old_size && same == current.size();
}

bool rewrite_could_leave(std::string_view current, std::string_view old_content,
                         std::string_view new_content) {
  if (current == old_content || current == new_content) return true;
  // write_over works on both padded with LF to the longer length.
  const size_t length = std::max(old_content.size(), new_content.size());
  std::string base(old_content), padded(new_content);
  base.resize(length, '\n');
  padded.resize(length, '\n');
  // Making room for a longer content: the old lines and part of the padding.
  if (current.size() < length) {
    return current.size() > old_content.size() && base.compare(0, current.size(), current) == 0;
  }
  if (current.size() > length) return false;
  // The new bytes written from the start over the old ones; written back
  // from the start after a failure, the old ones again before them.
  const auto differs = [&](const std::string& from, size_t at) {
    return static_cast<size_t>(
        std::mismatch(current.begin() + at, current.end(), from.begin() + at).first -
        current.begin());
  };
  const size_t old_again = differs(base, 0);
  const size_t new_bytes = differs(padded, old_again);
  return current.substr(new_bytes) == std::string_view(base).substr(new_bytes);
}

int restore_interrupted_rewrite(const OpenFile& file) {
  UniqueFd dir;
  if (open_trusted_journal_folder(&dir) != 0) return 0;  // none: nothing was cut short
  for (const std::string& name : copies_of(dir.get(), file)) {
    Saved saved;
    const Read read = read_journal(dir.get(), name, &saved);
    if (read == Read::kMalformed) {
      set_aside(dir.get(), name, absolute_path_of(file.entry), "has a copy that cannot be read");
    }
    if (read != Read::kOk) continue;
    int err = 0;
    settle(dir.get(), name, saved, file, &err);
    if (err != 0) return err;
  }
  return 0;
}

bool has_interrupted_rewrite(const OpenFile& file) {
  UniqueFd dir;
  if (open_trusted_journal_folder(&dir, true) != 0) return false;
  return !copies_of(dir.get(), file).empty();
}

int restore_interrupted_rewrites() {
  UniqueFd dir;
  if (open_trusted_journal_folder(&dir) != 0) return 0;
  // A copy cut short by the crash was never followed by a write to its file.
  remove_stale_temporary_files(dir.get());
  const std::vector<std::string> names = journal_names(dir.get());
  int restored = 0;
  for (const std::string& name : names) {
    Saved saved;
    const Read read = read_journal(dir.get(), name, &saved);
    if (read == Read::kMalformed)
      set_aside(dir.get(), name, name, "is not a copy this version reads");
    if (read != Read::kOk) continue;
    OpenFile file;
    mode_t type = 0;
    int err = open_regular_file(saved.path, O_RDWR, 0, &file, &type);
    // A file this user may only write can still be completed.
    if (err == EACCES && saved.completes) {
      err = open_regular_file(saved.path, O_WRONLY, 0, &file, &type);
    }
    if (err == 0) err = lock_exclusively(file.fd.get());
    if (err != 0) {
      // Not mounted yet, say, or not reachable now.
      say("cannot open " + saved.path + " (" + open_failure_text(err, type) +
          ") to mend its rewrite cut short; its copy " + name +
          " is kept for a later start or change");
      continue;
    }
    // While this start waited for the lock, the writer may have finished and
    // the file been changed again: only the copy as it is now counts, if any.
    Saved current;
    if (read_journal(dir.get(), name, &current) != Read::kOk) continue;
    saved = std::move(current);
    if (settle(dir.get(), name, saved, file, &err) == Outcome::kRestored) ++restored;
    if (err != 0) {
      say("cannot mend " + saved.path + " (" + os_error_text(err) + "); its copy " + name +
          " is kept for a later start or change");
    }
  }
  return restored;
}

}  // namespace tarno
