#include "locator/program_trust.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "base/unique_fd.h"
#include "locator/elf_headers.h"
#include "locator/elf_loading.h"
#include "locator/script_interpreter.h"
#include "text/escaped_text.h"
#include "text/os_error.h"

namespace tarno {
namespace {

// Scripts whose interpreter is a script: deeper than execve follows them.
constexpr int kMaxNesting = 5;

// The first bytes of the file open for reading as `fd`, as many as execve
// reads to recognise it; nullopt (errno set) when they cannot be read.
std::optional<std::string> read_head(int fd) {
  std::array<char, kScriptHeadSize> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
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

// `shown` names the file in a reason: "it" for the program itself.
std::optional<std::string> judge(const OwnedPath& found, const std::string& shown, uid_t user,
                                 int depth) {
  struct stat st {};
  if (::fstat(found.file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const UniqueFd readable = open_to_read(found);
  // execve needs no read permission, so an unreadable program still runs.
  std::optional<std::string> head;
  if (readable.valid()) head = read_head(readable.get());
  if (!head) {
    const int err = errno;
    return "cannot read " + shown + " to check what it runs: " + os_error_text(err);
  }
  if (is_elf(*head)) {
    std::optional<std::string> why = elf_loading_distrust(readable.get(), found.folder_path, user);
    if (why && depth > 0) return shown + " is an ELF program, and " + *why;
    return why;
  }
  const std::optional<std::string> interpreter = script_interpreter(*head);
  if (!interpreter) return std::nullopt;
  const std::string runs = shown + " runs the interpreter " + *interpreter;
  if (depth >= kMaxNesting) return runs + ", one of too many interpreters in a row";
  if (interpreter->front() != '/') return runs + ", named relative to the working folder";
  const std::string_view base = std::string_view(*interpreter).substr(interpreter->rfind('/') + 1);
  const std::string looks_on_path = runs + ", which finds its program on PATH only when it starts";
  if (base == "env") return looks_on_path;
  const OwnedPath next = walk_owned_path(*interpreter, user);
  if (next.distrust) return runs + ", and " + *next.distrust;
  if (!next.file.valid()) return runs + ", which is not there";
  if (is_the_system_env(next.file.get())) return looks_on_path;
  return judge(next, *interpreter, user, depth + 1);
}

}  // namespace

std::optional<std::string> program_distrust(const OwnedPath& program, uid_t user) {
  // Interpreter, library and folder names come from files and may hold
  // anything: a line break or a terminal sequence must not reach the reader.
  const std::optional<std::string> why = judge(program, "it", user, 0);
  if (!why) return std::nullopt;
  return escaped_text(*why);
}

}  // namespace tarno
