#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace tarno {

// How a child process is set up. The child never gets any descriptor of ours
// beyond its standard input, output and error, nor any signal disposition or
// blocked signal of ours: it starts with every signal at its default and none
// blocked.
struct SpawnOptions {
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  bool null_stdin = false;  // else inherited
  bool pipe_stdout = false;
  bool pipe_stderr = false;
  // In a session, and so a process group, of its own: a Ctrl-C or hang-up
  // that a terminal sends to our process group does not reach it.
  bool new_session = false;
};

// Names the first string of a command line that holds a NUL character, which
// would cut it short on its way to the system: "the program path", "the
// --server value" (a value after an option), "argument N", or "the
// environment variable NAME"; nullopt when there is none.
std::optional<std::string> find_nul_character(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const SpawnOptions& options);

// One child process: its pid, the read ends of its piped output, and its exit
// status once reaped. Destroying it closes the pipes but neither signals nor
// waits for the process. Not thread-safe; owned by one user at a time.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  // Starts `program` (looked up on PATH when it has no '/') with `args` after
  // it, without a shell. Returns the errno of a failed creation or set-up,
  // else 0; EINVAL when a string holds a NUL character (see
  // find_nul_character), and then nothing is started.
  static int spawn(const std::string& program, const std::vector<std::string>& args,
                   const SpawnOptions& options, ChildProcess* out);

  pid_t pid() const { return pid_; }
  bool reaped() const { return exit_status_.has_value(); }
  std::optional<int> exit_status() const { return exit_status_; }

  // Non-blocking: true once the process has ended (reaping it).
  bool try_reap();
  // SIGKILL to this process alone. Returns 0, or the errno of a signal that
  // could not be sent (ESRCH once reaped).
  int kill();
  // Blocks until the process has ended and reaps it.
  bool wait();

  // The read end of a piped stream while it is here, else -1.
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  // Hands over the read end of a piped stream, leaving none here.
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

}  // namespace tarno
