#include "core_access/grant_target.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "base/unique_fd.h"
#include "locator/elf_headers.h"
#include "locator/elf_loading.h"
#include "locator/owned_path.h"
#include "locator/write_access.h"
#include "text/escaped_text.h"
#include "text/nul_character.h"
#include "text/os_error.h"
#include "text/utf8.h"

namespace tarno {
namespace {

constexpr const char* kGrantedCapability = "cap_net_admin+ep";

struct CapFree {
  void operator()(void* p) const { cap_free(p); }
};
using CapPtr = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

bool parse_number(const std::string& text, std::uint64_t* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

// C0 controls, DEL and C1 controls: a line break or a terminal sequence in
// the dialog would show another path than the one granted.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The path with each ill-formed byte sequence and each control character
// shown as U+FFFD, so that a message about it is one line of valid text.
std::string showable(std::string_view path) {
  std::string out;
  for (std::size_t at = 0; at < path.size();) {
    const Utf8Char c = decode_utf8_at(path, at);
    if (c.code_point && !is_control(*c.code_point)) {
      out.append(path.substr(at, c.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    at += c.length;
  }
  return out;
}

Error refusing(const std::string& path, const std::string& why) {
  return Error{"Refusing " + showable(path) + ": " + why};
}

Error cannot_open(const std::string& path, int err) {
  return Error{"Cannot open " + showable(path) + ": " + os_error_text(err)};
}

}  // namespace

Result<GrantTarget> parse_grant_args(const std::vector<std::string>& args) {
  const Error usage{"usage: tarno-gui-grant-core PATH DEVICE INODE"};
  if (args.size() != 3) return usage;
  GrantTarget target;
  target.path = args[0];
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!parse_number(args[1], &device) || !parse_number(args[2], &inode)) return usage;
  target.device = static_cast<dev_t>(device);
  target.inode = static_cast<ino_t>(inode);
  if (target.path.empty() || target.path[0] != '/' || contains_nul(target.path)) {
    return refusing(target.path, "not an absolute path");
  }
  if (std::optional<std::string> refusal = unshowable_path_refusal(target.path)) {
    return Error{std::move(*refusal)};
  }
  return target;
}

std::optional<std::string> unshowable_path_refusal(std::string_view path) {
  if (!is_valid_utf8(path)) {
    return refusing(std::string(path), "its name is not valid UTF-8").text;
  }
  for (std::size_t at = 0; at < path.size();) {
    const Utf8Char c = decode_utf8_at(path, at);
    if (is_control(*c.code_point)) {
      return refusing(std::string(path), "its name contains a control character").text;
    }
    at += c.length;
  }
  return std::nullopt;
}

Result<uid_t> grant_caller(const std::optional<std::string>& pkexec_uid) {
  if (!pkexec_uid) return uid_t{0};
  std::uint64_t uid = 0;
  if (!parse_number(*pkexec_uid, &uid) || uid != static_cast<uid_t>(uid) ||
      static_cast<uid_t>(uid) == static_cast<uid_t>(-1)) {
    return Error{"PKEXEC_UID is not a user ID: " + showable(*pkexec_uid)};
  }
  return static_cast<uid_t>(uid);
}

Result<void> grant_tunnel_capability(const GrantTarget& target, uid_t caller) {
  const std::string& path = target.path;
  // The folder is walked by hand, each step judged by what was opened, so
  // that no one but root and the caller can swap the file under the checks.
  const std::size_t slash = path.rfind('/');
  const std::string folder_path = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  OwnedPath folder = walk_owned_path(folder_path, caller);
  if (folder.distrust) return refusing(path, *folder.distrust);
  if (!folder.file.valid()) return cannot_open(path, ENOENT);
  if (name.empty() || name == "." || name == "..") return refusing(path, "not a regular file");
  // O_NONBLOCK: a FIFO put in the core's place must not hold the helper up.
  UniqueFd fd(::openat(folder.file.get(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return refusing(path, "it is a symbolic link");
    return cannot_open(path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannot_open(path, errno);
  if (!S_ISREG(st.st_mode)) return refusing(path, "not a regular file");
  if (st.st_uid != 0 && st.st_uid != caller) {
    return refusing(path, "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if (st.st_dev != target.device || st.st_ino != target.inode) {
    return refusing(path, "it is not the file the panel checked");
  }
  if (std::optional<std::string> writers = other_writers(fd.get(), st, "it", caller)) {
    return refusing(path, *writers);
  }
  // The kernel runs a script's interpreter, never the script itself, so a
  // capability on it does nothing; the interpreter it names is not what the
  // administrator was asked about.
  std::array<char, SELFMAG> head{};
  const ssize_t got = ::pread(fd.get(), head.data(), head.size(), 0);
  if (got < 0) return Error{"Cannot read " + showable(path) + ": " + os_error_text(errno)};
  if (got >= 2 && head[0] == '#' && head[1] == '!') {
    return refusing(path,
                    "it is a script (it starts with #!), on which file capabilities have no "
                    "effect");
  }
  // The capability reaches the program's loader and the libraries it loads
  // as well: they must be as much the caller's or root's as the file.
  if (is_elf(std::string_view(head.data(), static_cast<std::size_t>(got)))) {
    if (std::optional<std::string> loads = elf_loading_distrust(fd.get(), folder_path, caller))
      return refusing(path, escaped_text(*loads));
  }
  struct statvfs fs {};
  if (::fstatvfs(fd.get(), &fs) != 0) return cannot_open(path, errno);
  if ((fs.f_flag & ST_NOSUID) != 0) {
    return refusing(path,
                    "it is on a file system mounted nosuid, where the capability has no effect");
  }
  CapPtr caps(cap_from_text(kGrantedCapability));
  if (!caps) return Error{"Cannot set the capability: " + os_error_text(errno)};
  if (cap_set_fd(fd.get(), caps.get()) != 0) {
    return Error{"Cannot set the capability on " + showable(path) + ": " + os_error_text(errno)};
  }
  return {};
}

}  // namespace tarno
