#include "locator/elf_loading.h"

#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "locator/elf_headers.h"
#include "locator/owned_path.h"
#include "text/os_error.h"

namespace tarno {
namespace {

bool read_exactly(int fd, std::uint64_t offset, std::size_t size, std::string* out) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX) - size) return false;
  out->assign(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out->data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `entry` with "$ORIGIN" (not followed by a letter, digit or '_') and
// "${ORIGIN}" replaced by `origin`, as the loader replaces them.
std::string fill_in_origin(std::string_view entry, const std::string& origin) {
  std::string out;
  for (std::size_t at = 0; at < entry.size();) {
    const std::string_view rest = entry.substr(at);
    if (rest.starts_with("${ORIGIN}")) {
      out += origin;
      at += 9;
    } else if (rest.starts_with("$ORIGIN") && (rest.size() == 7 || !is_name_char(rest[7]))) {
      out += origin;
      at += 7;
    } else {
      out += entry[at++];
    }
  }
  return out;
}

// A library path or folder as the loader will use it: $ORIGIN filled in,
// or why it cannot be judged (relative to the working folder, or holding a
// name such as $LIB that depends on the machine it runs on).
struct LoaderPath {
  std::string path;
  std::optional<std::string> refused;
};

LoaderPath loader_path(const std::string& what, std::string_view written,
                       const std::string& origin) {
  LoaderPath out{fill_in_origin(written, origin), std::nullopt};
  if (out.path.empty() || out.path.front() != '/')
    out.refused = what + " is named relative to the working folder";
  else if (out.path.find('$') != std::string::npos)
    out.refused = what + " holds a name the loader fills in when it runs";
  return out;
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Scripts and libraries load libraries in turn: far fewer levels than this.
constexpr int kMaxDepth = 16;

// Before a library folder itself the loader searches subfolders of it named
// after the machine's hardware capabilities (glibc-hwcaps/x86-64-v3, tls,
// x86_64, haswell and their nestings). Which ones depends on the machine it
// runs on, so every subfolder down to the deepest nesting counts as searched.
constexpr int kMaxSubfolderDepth = 4;
constexpr std::size_t kMaxSubfolders = 4096;

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the folder opened O_PATH as `folder`; nullopt (errno set)
// when it cannot be listed.
std::optional<std::vector<std::string>> folder_names(int folder) {
  const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return std::nullopt;
  // fdopendir takes the descriptor over.
  const std::unique_ptr<DIR, DirClose> listing(::fdopendir(listing_fd));
  if (!listing) {
    const int err = errno;
    ::close(listing_fd);
    errno = err;
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    // A plain file is never searched as a folder.
    if (name != "." && name != ".." && entry->d_type != DT_REG) names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return std::nullopt;
  return names;
}

// Judges a program and, through the folders it searches, every library it
// loads from a folder that is not the system's, each library once.
class LoadJudge {
 public:
  explicit LoadJudge(uid_t user) : user_(user) {}

  // `inherited`: folders searched for the libraries of the one that loads
  // this object. The reason follows "skipped the development build X: ".
  std::optional<std::string> object(int file, const std::string& origin, bool is_program,
                                    const std::vector<std::string>& inherited, int depth) {
    const Result<ElfLoadNames> names =
        read_elf_load_names([file](std::uint64_t offset, std::size_t size, std::string* out) {
          return read_exactly(file, offset, size, out);
        });
    if (!names) return "its " + names.error();
    // Only the program's own PT_INTERP is run; a library's means nothing.
    for (const std::string& interpreter :
         is_program ? names.value().interpreters : std::vector<std::string>{}) {
      const std::string what = "its program interpreter " + interpreter;
      if (interpreter.empty() || interpreter.front() != '/')
        return what + " is named relative to the working folder";
      const OwnedPath found = walk_owned_path(interpreter, user_);
      if (found.distrust) return what + " can be changed by another account: " + *found.distrust;
      if (!found.file.valid()) return what + " is not there";
    }
    std::vector<std::string> folders;
    std::set<std::string> judged;
    for (const std::string& list : names.value().search_paths) {
      // Each entry, an empty one (the working folder to the loader) too.
      for (std::size_t start = 0;;) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        const std::string_view entry = std::string_view(list).substr(start, end - start);
        const std::string what =
            "its library folder " + (entry.empty() ? "(empty)" : std::string(entry));
        const LoaderPath folder = loader_path(what, entry, origin);
        if (folder.refused) return folder.refused;
        // One that is not there yet must be one no one else could make.
        const OwnedPath found = walk_owned_path(folder.path, user_);
        if (found.distrust) return what + " can be changed by another account: " + *found.distrust;
        if (!judged.insert(folder.path).second) {
          if (end == list.size()) break;
          start = end + 1;
          continue;
        }
        folders.push_back(folder.path);
        if (found.file.valid()) {
          std::size_t count = 0;
          if (auto why = subfolders(what, folder.path, found.file.get(), 1, &count, &folders))
            return why;
        }
        if (end == list.size()) break;
        start = end + 1;
      }
    }
    folders.insert(folders.end(), inherited.begin(), inherited.end());
    // Filtees and audit libraries are looked for and loaded as needed ones.
    std::vector<std::string> libraries = names.value().needed;
    libraries.insert(libraries.end(), names.value().filters.begin(), names.value().filters.end());
    for (const std::string& list : names.value().audit) {
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        if (end > start) libraries.push_back(list.substr(start, end - start));
        start = end + 1;
      }
    }
    for (const std::string& needed : libraries) {
      if (needed.find('/') != std::string::npos) {
        const LoaderPath library = loader_path("its library " + needed, needed, origin);
        if (library.refused) return library.refused;
        if (auto why = library_at(library.path, folders, depth)) return why;
        continue;
      }
      // Any of the folders may hold it, as the loader's environment decides;
      // what none holds comes from the system's folders.
      for (const std::string& folder : folders) {
        if (auto why = library_at(folder + "/" + needed, folders, depth)) return why;
      }
    }
    return std::nullopt;
  }

 private:
  // Judges each subfolder of the folder at `path` (opened O_PATH as `folder`)
  // the loader may search, adding it to `out`; `count` of them so far.
  std::optional<std::string> subfolders(const std::string& what, const std::string& path,
                                        int folder, int depth, std::size_t* count,
                                        std::vector<std::string>* out) {
    const std::optional<std::vector<std::string>> names = folder_names(folder);
    if (!names) {
      const int err = errno;
      return "cannot list " + path +
             " to check the subfolders the loader searches: " + os_error_text(err);
    }
    for (const std::string& name : *names) {
      // Only a folder is searched: a link to anything else is never used.
      struct stat target {};
      if (::fstatat(folder, name.c_str(), &target, 0) != 0 || !S_ISDIR(target.st_mode)) continue;
      const std::string sub = (path == "/" ? "" : path) + "/" + name;
      const OwnedPath found = walk_owned_path(sub, user_);
      if (found.distrust) return what + " can be changed by another account: " + *found.distrust;
      struct stat st {};
      if (!found.file.valid() || ::fstat(found.file.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        continue;
      if (++*count > kMaxSubfolders) return what + " holds more subfolders than are checked";
      out->push_back(sub);
      if (depth < kMaxSubfolderDepth) {
        if (auto why = subfolders(what, sub, found.file.get(), depth + 1, count, out)) return why;
      }
    }
    return std::nullopt;
  }

  // The library at `path`, when it is there: it and what it loads.
  std::optional<std::string> library_at(const std::string& path,
                                        const std::vector<std::string>& folders, int depth) {
    const std::string what = "its library " + path;
    const OwnedPath found = walk_owned_path(path, user_);
    if (found.distrust) return what + " can be changed by another account: " + *found.distrust;
    struct stat st {};
    if (!found.file.valid() || ::fstat(found.file.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::nullopt;
    if (!seen_.insert({st.st_dev, st.st_ino}).second) return std::nullopt;
    if (depth >= kMaxDepth) return what + " is one of too many libraries in a chain";
    const UniqueFd readable = open_to_read(found);
    if (!readable.valid()) {
      const int err = errno;
      return "cannot read its library " + path + " to check what it loads: " + os_error_text(err);
    }
    // The loader passes over a file that is no ELF object.
    std::string head;
    if (!read_exactly(readable.get(), 0, SELFMAG, &head) || !is_elf(head)) return std::nullopt;
    // The loader fills in a library's $ORIGIN from the path it opened.
    if (auto why = object(readable.get(), folder_of(path), false, folders, depth + 1))
      return what + ", and " + *why;
    return std::nullopt;
  }

  uid_t user_;
  std::set<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace

std::optional<std::string> elf_loading_distrust(int file, const std::string& origin, uid_t user) {
  return LoadJudge(user).object(file, origin, true, {}, 0);
}

}  // namespace tarno
