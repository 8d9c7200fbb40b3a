/*
 * Picks and prepares the folder that keeper sockets live in, and builds and recognises their
 * names. The runtime directory is tried first; on any failure there, a per-user folder under a
 * temporary base is tried, and a second failure is reported along with the first. Either way the
 * path is measured before the folder is made, so one too long for a socket creates nothing on
 * disk.
 */
#include "keeper/socket_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include "base/unique_fd.h"
#include "text/os_error.h"

namespace tarno {

namespace {

// Room for "/" and the longest socket name (a pid has at most 10 digits).
bool room_for_sockets(const std::string& dir) {
  // With two ten-digit pids the temporary and the final name are both 33 characters, so measuring
  // one covers both. Where sun_path has 108 bytes, dir may take 107 - 1 - 33 = 73.
  return dir.size() + 1 + keeper_socket_temp_name(2147483647, 2147483647).size() <=
         max_socket_path();
}

}  // namespace

Result<std::string> keeper_socket_dir(const char* runtime_dir, std::string_view application_id) {
  if (runtime_dir == nullptr || *runtime_dir == '\0') {
    return Error{"XDG_RUNTIME_DIR is not set"};
  }
  if (runtime_dir[0] != '/') return Error{"XDG_RUNTIME_DIR is not an absolute path"};
  std::string dir(runtime_dir);
  if (!dir.ends_with('/')) dir += '/';
  dir.append(application_id);
  if (!room_for_sockets(dir)) return Error{dir + " is too long a path for a socket"};
  if (Result<void> ready = prepare_private_dir(dir); !ready) return Error{ready.error()};
  return dir;
}

std::string fallback_socket_dir_path(std::string_view base, std::string_view application_id,
                                     uid_t uid) {
  std::string dir(base);
  if (!dir.ends_with('/')) dir += '/';
  dir.append(application_id);
  dir += "-" + std::to_string(uid);
  return dir;
}

Result<std::string> keeper_socket_dir_or_fallback(const char* runtime_dir,
                                                  std::string_view application_id,
                                                  std::string_view fallback_base) {
  Result<std::string> usual = keeper_socket_dir(runtime_dir, application_id);
  if (usual) return usual;
  std::string base(fallback_base);
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  }
  const std::string dir = fallback_socket_dir_path(base, application_id, ::geteuid());
  if (!room_for_sockets(dir)) {
    return Error{usual.error() + ", and " + dir + " is too long a path for a socket"};
  }
  if (Result<void> ready = prepare_private_dir(dir); !ready) {
    return Error{usual.error() + ", and " + ready.error()};
  }
  return dir;
}

Result<void> prepare_private_dir(const std::string& path) {
  // EEXIST is no failure: whatever already has the name is judged by the checks below.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error{"Cannot create " + path + ": " + os_error_text(errno)};
  }
  // Opened without following a link, then judged by what was opened.
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) return Error{path + " is not a directory"};
    return Error{"Cannot open " + path + ": " + os_error_text(err)};
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0)
    return Error{"Cannot open " + path + ": " + os_error_text(errno)};
  // Checked before the mode is touched, since root could change another user's directory.
  if (st.st_uid != ::geteuid()) return Error{path + " belongs to another user"};
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is reset just as 0755 is.
  // Working on the descriptor changes the very directory whose owner was checked.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return Error{"Cannot make " + path + " private: " + os_error_text(errno)};
  }
  return {};
}

std::string keeper_socket_name(pid_t core_pid, pid_t keeper_pid) {
  return "keeper-" + std::to_string(core_pid) + "-" + std::to_string(keeper_pid) + ".sock";
}

std::string keeper_socket_temp_name(pid_t core_pid, pid_t keeper_pid) {
  return ".keeper-" + std::to_string(core_pid) + "-" + std::to_string(keeper_pid) + ".new";
}

namespace {

bool is_pid_text(std::string_view digits) {
  if (digits.empty() || digits.size() > 10) return false;
  for (const char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool is_keeper_socket_name(std::string_view name) {
  constexpr std::string_view kPrefix = "keeper-";
  constexpr std::string_view kSuffix = ".sock";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  // The subtraction cannot wrap: the prefix ends in '-' and the suffix starts with '.', so they
  // never overlap and the name has at least 12 characters.
  const std::string_view pids =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // Splits at the first dash; a further one fails the digit check, so "12-34-5" is refused for its
  // "34-5".
  const size_t dash = pids.find('-');
  if (dash == std::string_view::npos) return false;
  return is_pid_text(pids.substr(0, dash)) && is_pid_text(pids.substr(dash + 1));
}

// One byte is kept for the terminating null.
size_t max_socket_path() { return sizeof(sockaddr_un::sun_path) - 1; }

}  // namespace tarno
