#include "locator/elf_loading.h"

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "locator/elf_headers.h"
#include "locator/owned_path.h"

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

// Why `path` could be changed by another account, or nullopt; `what` names
// it in the reason ("its program interpreter X").
std::optional<std::string> path_distrust(const std::string& what, const std::string& path,
                                         uid_t user, bool must_exist) {
  if (path.empty() || path.front() != '/') return what + " is named relative to the working folder";
  const OwnedPath found = walk_owned_path(path, user);
  if (found.distrust) return what + " can be changed by another account: " + *found.distrust;
  if (must_exist && !found.file.valid()) return what + " is not there";
  return std::nullopt;
}

// The same for a path the loader reads, after filling in $ORIGIN: any
// other "$" name ($LIB, $PLATFORM) depends on the machine it runs on.
std::optional<std::string> loader_path_distrust(const std::string& what, std::string_view path,
                                                const std::string& origin, uid_t user) {
  const std::string filled = fill_in_origin(path, origin);
  if (filled.find('$') != std::string::npos)
    return what + " holds a name the loader fills in when it runs";
  return path_distrust(what, filled, user, false);
}

}  // namespace

std::optional<std::string> elf_loading_distrust(int file, const std::string& origin, uid_t user) {
  const Result<ElfLoadNames> names =
      read_elf_load_names([file](std::uint64_t offset, std::size_t size, std::string* out) {
        return read_exactly(file, offset, size, out);
      });
  if (!names) return "its " + names.error();
  for (const std::string& interpreter : names.value().interpreters) {
    if (auto why = path_distrust("its program interpreter " + interpreter, interpreter, user, true))
      return why;
  }
  for (const std::string& list : names.value().search_paths) {
    // Each entry, an empty one (the working folder to the loader) too.
    for (std::size_t start = 0;;) {
      const std::size_t end = std::min(list.find(':', start), list.size());
      const std::string_view entry = std::string_view(list).substr(start, end - start);
      const std::string shown = entry.empty() ? "(empty)" : std::string(entry);
      if (auto why = loader_path_distrust("its library folder " + shown, entry, origin, user))
        return why;
      if (end == list.size()) break;
      start = end + 1;
    }
  }
  for (const std::string& library : names.value().needed_paths) {
    if (auto why = loader_path_distrust("its library " + library, library, origin, user))
      return why;
  }
  return std::nullopt;
}

}  // namespace tarno
