/*
 * Starts a program through posix_spawnp and tracks it until it is reaped. A start first checks the
 * strings, then collects pipes, file actions and signal attributes, and fills the caller's object
 * only once the process exists. From then on the pid and the stored exit status carry the state:
 * polling and blocking waits both record the status, and once it is set neither calls waitpid
 * again and no signal is sent.
 */
#include "process/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/wipe_secret.h"
#include "text/nul_character.h"

extern char** environ;

namespace tarno {
namespace {

// posix_spawn file actions and attributes; each released on scope exit only
// when its initialisation succeeded.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (has_actions_) posix_spawn_file_actions_destroy(&actions_);
    if (has_attr_) posix_spawnattr_destroy(&attr_);
  }

  // Returns 0 or the error number of the failed initialisation.
  int init() {
    if (int err = posix_spawn_file_actions_init(&actions_)) return err;
    has_actions_ = true;
    if (int err = posix_spawnattr_init(&attr_)) return err;
    has_attr_ = true;
    return 0;
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool has_actions_ = false;
  bool has_attr_ = false;
};

// A clean signal state for the child: no blocked signals, every signal at its
// default (ours may be ignored, as a launcher or nohup leaves them), and a
// session of its own when asked. Returns 0 or an error number.
int reset_signals(posix_spawnattr_t* attr, bool new_session) {
  sigset_t empty, defaults;
  if (sigemptyset(&empty) != 0 || sigfillset(&defaults) != 0) return errno;
  if (int err = posix_spawnattr_setsigmask(attr, &empty)) return err;
  if (int err = posix_spawnattr_setsigdefault(attr, &defaults)) return err;
  // posix_spawn applies the mask and the default set stored above only when their flags are set;
  // without them the child would inherit our signal state.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  return posix_spawnattr_setflags(attr, flags);
}

// Copies our environment without the names in `extra`, then appends those, so an inherited value
// cannot shadow a new one.
std::vector<std::string> build_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      // The '=' must follow the name directly: for the name "PATH", "PATH=/bin" is replaced but
      // "PATHS=1" is kept. The size test comes first and keeps the index in range.
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
          entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// The result points into `strings`, which must outlive it and stay unchanged. The closing null
// pointer marks the end of the array for the exec call.
std::vector<char*> as_argv(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_status_(std::exchange(other.exit_status_, std::nullopt)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

// A process still tracked here is forgotten, neither signalled nor reaped, so reap it before
// assigning over it. The source is left with pid -1 and no status.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  exit_status_ = std::exchange(other.exit_status_, std::nullopt);
  stdout_ = std::move(other.stdout_);
  stderr_ = std::move(other.stderr_);
  return *this;
}

std::optional<std::string> find_nul_character(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const SpawnOptions& options) {
  if (contains_nul(program)) return "the program path";
  for (size_t i = 0; i < args.size(); ++i) {
    if (!contains_nul(args[i])) continue;
    // With the arguments "--server" and a value holding a NUL, this gives "the --server value".
    // The option itself has already passed the check, so it can be quoted whole.
    if (i > 0 && args[i - 1].starts_with("--")) return "the " + args[i - 1] + " value";
    return "argument " + std::to_string(i + 1);
  }
  for (const auto& [name, value] : options.extra_env) {
    if (contains_nul(name) || contains_nul(value)) return "the environment variable " + name;
  }
  return std::nullopt;
}

int ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                        const SpawnOptions& options, ChildProcess* out) {
  if (find_nul_character(program, args, options)) return EINVAL;
  // An empty program name must fail like a missing file, not be looked up.
  if (program.empty()) return ENOENT;

  SpawnSetup setup;
  if (int err = setup.init()) return err;
  UniqueFd out_read, out_write, err_read, err_write;
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile. The copy
  // that dup2 makes in the child does not carry the flag, so it survives the exec.
  auto make_pipe = [](UniqueFd* r, UniqueFd* w) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    r->reset(fds[0]);
    w->reset(fds[1]);
    return 0;
  };
  // The child carries out file actions in the order they were added, so each dup2 must be queued
  // before the closefrom below, which closes the original pipe ends.
  if (options.pipe_stdout) {
    if (int err = make_pipe(&out_read, &out_write)) return err;
    if (int err = posix_spawn_file_actions_adddup2(setup.actions(), out_write.get(), STDOUT_FILENO))
      return err;
  }
  if (options.pipe_stderr) {
    if (int err = make_pipe(&err_read, &err_write)) return err;
    if (int err = posix_spawn_file_actions_adddup2(setup.actions(), err_write.get(), STDERR_FILENO))
      return err;
  }
  if (options.null_stdin) {
    if (int err = posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null",
                                                   O_RDONLY, 0))
      return err;
  }
  // Descriptors opened by libraries without close-on-exec must not leak either.
  if (int err = posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1))
    return err;
  if (int err = reset_signals(setup.attr(), options.new_session)) return err;

  std::vector<std::string> argv_strings;
  // Reserving the full size keeps the vector from growing and moving its strings, which could
  // leave bytes of a short one behind in freed memory, out of reach of the wipe below.
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = build_environment(options.extra_env);
  std::vector<char*> argv = as_argv(argv_strings);
  std::vector<char*> envp = as_argv(env_strings);

  pid_t pid;
  const int err =
      posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  // Stands before the error check so that a failed start clears these copies too. `argv` points
  // into the strings and must not be used after this.
  wipe_secrets(argv_strings);  // a client's holds its auth key
  if (err != 0) return err;

  // Only the read ends move on. Our write ends close when this function returns; if they stayed
  // open, a reader would never see the end of the output.
  ChildProcess child;
  child.pid_ = pid;
  child.stdout_ = std::move(out_read);
  child.stderr_ = std::move(err_read);
  *out = std::move(child);
  return 0;
}

bool ChildProcess::try_reap() {
  if (exit_status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  // Gives 0 while the child runs and -1 on failure, for example when it was already reaped
  // elsewhere; both come out as false, so false alone does not prove that it is still running.
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_status_ = status;
    return true;
  }
  return false;
}

int ChildProcess::kill() {
  // Once the child is reaped the system may give its pid to another process, so nothing is sent
  // then. A child that has ended but is not reaped still holds its pid.
  if (pid_ <= 0 || exit_status_) return ESRCH;
  return ::kill(pid_, SIGKILL) == 0 ? 0 : errno;
}

bool ChildProcess::wait() {
  if (exit_status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  // A signal handler can interrupt the blocking call before the child ends, so EINTR means trying
  // again; any other failure ends the loop and returns false.
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  exit_status_ = status;
  return true;
}

}  // namespace tarno
