#include "locator/script_interpreter.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/unique_fd.h"
#include "locator/owned_path.h"
#include "text/os_error.h"

namespace tarno {
namespace {

// What execve reads of a file to recognise it (BINPRM_BUF_SIZE).
constexpr std::size_t kHeadSize = 256;
// Scripts whose interpreter is a script: deeper than execve follows them.
constexpr int kMaxNesting = 5;

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }
bool ends_name(char c) { return c == ' ' || c == '\t' || c == '\0'; }

// The first bytes of the regular file open as `file`, or the error.
std::optional<std::string> read_head(int file, int* err) {
  // An O_PATH descriptor cannot be read; its /proc link opens the same file.
  const std::string link = "/proc/self/fd/" + std::to_string(file);
  UniqueFd fd(::open(link.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    *err = errno;
    return std::nullopt;
  }
  std::array<char, kHeadSize> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n =
        ::pread(fd.get(), buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string(buf.data(), got);
}

// The system's env by what it is, not by its name: a link or a copy
// elsewhere under another name still looks its program up on PATH.
bool is_the_system_env(int file) {
  struct stat reached {};
  if (::fstat(file, &reached) != 0) return false;
  for (const char* env : {"/usr/bin/env", "/bin/env"}) {
    struct stat system {};
    if (::stat(env, &system) == 0 && system.st_dev == reached.st_dev &&
        system.st_ino == reached.st_ino)
      return true;
  }
  return false;
}

std::optional<std::string> judge_interpreters(int file, const std::string& shown, uid_t user,
                                              int depth) {
  struct stat st {};
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int err = 0;
  const std::optional<std::string> head = read_head(file, &err);
  // execve needs no read permission, so an unreadable script still runs.
  if (!head) return "cannot read " + shown + " to check for an interpreter: " + os_error_text(err);
  const std::optional<std::string> interpreter = script_interpreter(*head);
  if (!interpreter) return std::nullopt;
  const std::string runs = shown + " runs the interpreter " + *interpreter;
  if (depth >= kMaxNesting) return runs + ", one of too many interpreters in a row";
  if (interpreter->front() != '/') return runs + ", named relative to the working folder";
  const std::string_view base = std::string_view(*interpreter).substr(interpreter->rfind('/') + 1);
  const std::string looks_on_path = runs + ", which finds its program on PATH only when it starts";
  if (base == "env") return looks_on_path;
  OwnedPath found = walk_owned_path(*interpreter, user);
  if (found.distrust) return runs + ", and " + *found.distrust;
  if (!found.file.valid()) return runs + ", which is not there";
  if (is_the_system_env(found.file.get())) return looks_on_path;
  return judge_interpreters(found.file.get(), *interpreter, user, depth + 1);
}

}  // namespace

std::optional<std::string> script_interpreter(std::string_view head) {
  if (head.size() > kHeadSize) head = head.substr(0, kHeadSize);
  if (!head.starts_with("#!")) return std::nullopt;
  std::string_view line = head.substr(2);
  const std::size_t newline = line.find('\n');
  const bool cut_short = newline == std::string_view::npos && head.size() == kHeadSize;
  if (newline != std::string_view::npos) line = line.substr(0, newline);
  std::size_t start = 0;
  while (start < line.size() && is_space_or_tab(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !ends_name(line[end])) ++end;
  if (end == start) return std::nullopt;
  // A name that runs into the end of a full buffer may go on past it: the
  // kernel will not guess.
  if (cut_short && end == line.size()) return std::nullopt;
  return std::string(line.substr(start, end - start));
}

std::optional<std::string> interpreter_distrust(int file, uid_t user) {
  return judge_interpreters(file, "it", user, 0);
}

}  // namespace tarno
