#include "locator/owned_path.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string_view>
#include <vector>

#include "locator/write_access.h"
#include "text/nul_character.h"

namespace tarno {
namespace {

// The system's own bound on links followed in one lookup (ELOOP past it).
constexpr int kMaxLinks = 40;

std::deque<std::string> split_names(std::string_view path) {
  std::deque<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) names.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// The link's text; nullopt when it cannot be read.
std::optional<std::string> link_text(int link_fd) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(link_fd, "", text.data(), text.size());
  if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::optional<std::string> judge(int fd, const struct stat& st, const std::string& where,
                                 uid_t user) {
  const bool trusted_owner = st.st_uid == user || st.st_uid == 0;
  if (S_ISLNK(st.st_mode)) {
    // A link's own mode means nothing; who made it does.
    if (!trusted_owner) return where + " is a link owned by another user";
    return std::nullopt;
  }
  if (!trusted_owner)
    return where + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  return other_writers(fd, st, where, user);
}

// The folders walked so far, each with its path as shown in a reason.
struct Folder {
  UniqueFd fd;
  std::string shown;
};

std::string child_path(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

OwnedPath walk_owned_path(const std::string& path, uid_t user) {
  OwnedPath out;
  // The system would look at the path only up to a NUL, at another file.
  if (path.empty() || contains_nul(path)) return out;
  std::string absolute = path;
  if (path.front() != '/') {
    std::vector<char> cwd(PATH_MAX);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return out;
    absolute = std::string(cwd.data()) + "/" + path;
  }

  const auto note = [&out](std::optional<std::string> reason) {
    if (reason && !out.distrust) out.distrust = std::move(reason);
  };
  std::vector<Folder> folders;
  const auto start_at_root = [&]() -> bool {
    folders.clear();
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!root.valid() || ::fstat(root.get(), &st) != 0) return false;
    note(judge(root.get(), st, "/", user));
    folders.push_back({std::move(root), "/"});
    return true;
  };
  if (!start_at_root()) return out;

  std::deque<std::string> names = split_names(absolute);
  int links = 0;
  // A path that ends in a folder ("/x/" or "/") names that folder.
  bool last_is_folder = true;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    const std::string shown = child_path(folders.back().shown, name);
    UniqueFd fd(::openat(folders.back().fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return out;
    note(judge(fd.get(), st, shown, user));
    if (S_ISLNK(st.st_mode)) {
      const std::optional<std::string> target = link_text(fd.get());
      if (!target || target->empty() || ++links > kMaxLinks) return out;
      std::deque<std::string> target_names = split_names(*target);
      names.insert(names.begin(), target_names.begin(), target_names.end());
      if (target->front() == '/' && !start_at_root()) return out;
      continue;
    }
    if (names.empty()) {
      out.file = std::move(fd);
      out.folder = std::move(folders.back().fd);
      out.folder_path = folders.back().shown;
      out.name = name;
      last_is_folder = false;
      break;
    }
    // Only a folder has names below it.
    if (!S_ISDIR(st.st_mode)) return out;
    folders.push_back({std::move(fd), shown});
  }
  if (last_is_folder) out.file = std::move(folders.back().fd);
  return out;
}

UniqueFd open_to_read(const OwnedPath& found) {
  struct stat judged {};
  if (!found.folder.valid() || ::fstat(found.file.get(), &judged) != 0) {
    errno = EBADF;
    return UniqueFd();
  }
  if (!S_ISREG(judged.st_mode)) {
    errno = EINVAL;
    return UniqueFd();
  }
  // O_NONBLOCK: a FIFO put in its place must not hang the open.
  UniqueFd fd(::openat(found.folder.get(), found.name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0) return UniqueFd();
  if (opened.st_dev != judged.st_dev || opened.st_ino != judged.st_ino) {
    errno = ESTALE;
    return UniqueFd();
  }
  return fd;
}

}  // namespace tarno
