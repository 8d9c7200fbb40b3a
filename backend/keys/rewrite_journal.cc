#include "keys/rewrite_journal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "base/file_lock.h"
#include "base/folder_entry.h"
#include "base/temporary_file.h"
#include "keys/file_io.h"

namespace tarno {
namespace {

constexpr std::string_view kMagic = "tarno-gui rewrite journal 1\n";
constexpr std::string_view kSuffix = ".journal";
// A copy is of a keys file or less, plus its header.
constexpr std::size_t kMaxJournalSize = 128 * 1024 * 1024;

std::string journal_name(dev_t dev, ino_t ino) {
  char name[64];
  std::snprintf(name, sizeof name, "%llx-%llx", static_cast<unsigned long long>(dev),
                static_cast<unsigned long long>(ino));
  return std::string(name) + std::string(kSuffix);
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

struct Saved {
  unsigned long long dev = 0, ino = 0;
  std::string path;
  std::string content;
};

// Reads and checks a copy; nothing when it is not one of ours or incomplete.
std::optional<Saved> read_journal(int folder, const std::string& name) {
  UniqueFd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string bytes;
  std::optional<std::uint64_t> too_large;
  if (read_all(fd.get(), kMaxJournalSize, &bytes, &too_large) != 0) return std::nullopt;
  if (bytes.compare(0, kMagic.size(), kMagic) != 0) return std::nullopt;
  const size_t line_end = bytes.find('\n', kMagic.size());
  if (line_end == std::string::npos) return std::nullopt;
  Saved saved;
  unsigned long long size = 0, path_size = 0;
  const std::string line = bytes.substr(kMagic.size(), line_end - kMagic.size());
  if (std::sscanf(line.c_str(), "%llu %llu %llu %llu", &saved.dev, &saved.ino, &size, &path_size) !=
      4) {
    return std::nullopt;
  }
  const size_t body = line_end + 1;
  if (bytes.size() - body != path_size + size) return std::nullopt;
  saved.path = bytes.substr(body, path_size);
  saved.content = bytes.substr(body + path_size);
  return saved;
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

void remove_journal(int folder, const std::string& name) {
  if (unlinkat(folder, name.c_str(), 0) == 0) sync_folder(folder);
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

int RewriteJournal::begin(const struct stat& status, const std::string& path,
                          std::string_view old_content, std::string* folder) {
  *folder = rewrite_journal_folder();
  UniqueFd dir;
  if (int err = open_journal_folder(&dir)) return err;
  remove_stale_temporary_files(dir.get());
  const std::string name = journal_name(status.st_dev, status.st_ino);
  char header[128];
  std::snprintf(header, sizeof header, "%llu %llu %llu %llu\n",
                static_cast<unsigned long long>(status.st_dev),
                static_cast<unsigned long long>(status.st_ino),
                static_cast<unsigned long long>(old_content.size()),
                static_cast<unsigned long long>(path.size()));
  // Complete and synced under another name first: a copy under its own name
  // is always whole.
  TemporaryFile tmp;
  if (int err = tmp.create_in(dir.get(), name)) return err;
  std::string head = std::string(kMagic) + header + path;
  if (int err = write_all(tmp.fd(), head)) return err;
  if (int err = write_all(tmp.fd(), old_content)) return err;
  if (fsync(tmp.fd()) != 0) return errno;
  if (int err = tmp.commit(name)) return err;
  if (int err = sync_folder(dir.get())) {
    remove_journal(dir.get(), name);
    return err;
  }
  folder_ = std::move(dir);
  name_ = name;
  return 0;
}

void RewriteJournal::finish() {
  if (name_.empty()) return;
  remove_journal(folder_.get(), name_);
  name_.clear();
  folder_.reset();
}

int restore_interrupted_rewrite(int fd, const struct stat& status) {
  const std::string folder = rewrite_journal_folder();
  if (folder.empty()) return 0;
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return 0;  // never made: nothing was cut short
  const std::string name = journal_name(status.st_dev, status.st_ino);
  const std::optional<Saved> saved = read_journal(dir.get(), name);
  if (!saved) {
    // A copy cut short itself was never followed by a write to the file.
    remove_journal(dir.get(), name);
    return 0;
  }
  if (int err = write_back(fd, saved->content)) return err;
  remove_journal(dir.get(), name);
  return 0;
}

int restore_interrupted_rewrites() {
  const std::string folder = rewrite_journal_folder();
  if (folder.empty()) return 0;
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return 0;
  // A copy cut short by the crash was never followed by a write to its file.
  remove_stale_temporary_files(dir.get());
  const int listing_fd = openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return 0;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(listing_fd), &closedir);
  if (!listing) {
    close(listing_fd);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name.size() > kSuffix.size() &&
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      names.push_back(name);
    }
  }
  int restored = 0;
  for (const std::string& name : names) {
    const std::optional<Saved> saved = read_journal(dir.get(), name);
    if (!saved) {
      remove_journal(dir.get(), name);
      continue;
    }
    OpenFile file;
    mode_t type = 0;
    const int err = open_keys_file(saved->path, O_WRONLY, 0, &file, &type);
    const bool same =
        err == 0 && file.status.st_dev == saved->dev && file.status.st_ino == saved->ino;
    if (!same) {
      // Gone or replaced whole since: no torn content is left to mend. One
      // that cannot be reached now is tried again at the next start.
      if (err == ENOENT || err == 0 || err == kNotRegularFile) remove_journal(dir.get(), name);
      continue;
    }
    if (lock_exclusively(file.fd.get()) != 0) continue;
    if (restore_interrupted_rewrite(file.fd.get(), file.status) == 0) ++restored;
  }
  return restored;
}

}  // namespace tarno
