/*
 * Locates the grant helper and runs it through the authorisation program for one checked file. A
 * path the dialog could not show truthfully is refused before any process starts. After that the
 * child's standard error is read to its end, its exit is awaited, and the exit status becomes
 * granted, cancelled or an error.
 */
#include "core_access/grant_request.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core_access/grant_target.h"
#include "process/child_process.h"
#include "text/os_error.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace tarno {
namespace {

constexpr const char* kHelperName = "tarno-gui-grant-core";
// pkexec's exit status when the user dismissed the authentication dialog.
constexpr int kAuthorisationDismissed = 126;
// Enough for a message; the rest is read and dropped.
constexpr size_t kErrorLimit = 4096;

bool is_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Reads `fd` to its end, keeping the first kErrorLimit bytes.
std::string read_all(int fd) {
  std::string kept;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal that interrupts the read is not the end of the stream.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kept;
    // With 4000 bytes kept and 1000 just read, room is 96, so only 96 are added; once the limit is
    // reached, room stays 0.
    const size_t room = kErrorLimit - std::min(kErrorLimit, kept.size());
    kept.append(buf.data(), std::min(room, static_cast<size_t>(n)));
  }
}

std::string first_line(const std::string& bytes) {
  const std::string text = decode_utf8_lossy(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    // When no line feed is left, lf is npos and substr takes all the rest, so an unterminated last
    // line counts too.
    const std::string_view line = trim_white_space(rest.substr(0, lf));
    if (!line.empty()) return std::string(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return "";
}

}  // namespace

const char* const kGrantHelperRelativeDir = TARNO_KEEPER_RELATIVE_DIR;

std::optional<std::string> find_grant_helper() {
  std::array<char, 4096> self{};
  // readlink adds no terminating NUL, so the string is built from the length it returns.
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return std::nullopt;
  return find_grant_helper_for(std::string(self.data(), static_cast<size_t>(n)));
}

std::optional<std::string> find_grant_helper_for(const std::string& self) {
  std::string dir = self;
  // Keeps the slash, so "/usr/bin/panel" becomes "/usr/bin/".
  dir.erase(dir.rfind('/') + 1);
  for (const std::string& candidate :
       {dir + kHelperName, dir + kGrantHelperRelativeDir + "/" + kHelperName}) {
    // pkexec matches the action's exec.path against the path as given: a
    // "/usr/bin/../libexec/..." form would never match it. The program's own
    // path has its links resolved, so the lexical form names the same file.
    if (is_executable(candidate)) return std::filesystem::path(candidate).lexically_normal();
  }
  return std::nullopt;
}

Result<bool> request_grant(const GrantPrograms& programs, const CoreFile& core) {
  if (std::optional<std::string> refusal = unshowable_path_refusal(core.path)) {
    return Error{std::move(*refusal)};
  }
  // The device and inode let the helper refuse another file put at this path since the check.
  const std::vector<std::string> args = {programs.helper, core.path, std::to_string(core.device),
                                         std::to_string(core.inode)};
  const SpawnOptions options{
      .extra_env = {}, .null_stdin = true, .pipe_stdout = false, .pipe_stderr = true};
  ChildProcess child;
  if (const int err = ChildProcess::spawn(programs.authorise, args, options, &child)) {
    return Error{"Failed to run " + programs.authorise + ": " + os_error_text(err)};
  }
  UniqueFd err_pipe = child.take_stderr();
  // Read before waiting: a child blocked on a full pipe would never exit, and wait would not
  // return.
  const std::string error_output = read_all(err_pipe.get());
  if (!child.wait()) return Error{"Failed to run " + programs.authorise + ": its end was lost"};
  const int status = *child.exit_status();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // Tested before the error output is looked at, so text printed during a cancel does not turn it
  // into a failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kAuthorisationDismissed) return false;
  if (std::string line = first_line(error_output); !line.empty()) return Error{line};
  const std::string how = WIFSIGNALED(status)
                              ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "exit status " + std::to_string(WEXITSTATUS(status));
  return Error{"The capability was not granted (" + how + ")"};
}

}  // namespace tarno
