#include "keeper/keeper_launch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "keeper/keeper.h"
#include "keeper/unix_socket.h"
#include "text/os_error.h"

namespace tarno {
namespace {

constexpr const char* kKeeperName = "tarno-gui-keeper";
// Above the keeper's fixed descriptors, so no move clobbers another's source.
constexpr int kFirstFreeFd = 10;
// How long a keeper may take to say that it runs.
constexpr int kKeeperStartMs = 5000;

bool is_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// posix_spawn's file actions and attributes, released on scope exit.
class SpawnPlan {
 public:
  SpawnPlan() {
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
  ~SpawnPlan() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  bool ok() const { return actions_ok_ && attr_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

// Standard streams on /dev/null (a keeper must not hold whatever pipe the
// panel writes to), the four descriptors at their numbers, nothing else, and
// a clean signal state. Returns 0 or an error number.
int plan_keeper(SpawnPlan& plan, const std::array<int, 4>& sources) {
  if (!plan.ok()) return ENOMEM;
  posix_spawn_file_actions_t* a = plan.actions();
  if (int err = posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0)) return err;
  if (int err = posix_spawn_file_actions_addopen(a, 1, "/dev/null", O_WRONLY, 0)) return err;
  if (int err = posix_spawn_file_actions_adddup2(a, 1, 2)) return err;
  const std::array<int, 4> targets = {kKeeperStdoutFd, kKeeperStderrFd, kKeeperPidFd,
                                      kKeeperPanelFd};
  for (size_t i = 0; i < targets.size(); ++i) {
    if (int err = posix_spawn_file_actions_adddup2(a, sources[i], targets[i])) return err;
  }
  if (int err = posix_spawn_file_actions_addclosefrom_np(a, kKeeperPanelFd + 1)) return err;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  if (int err = posix_spawnattr_setsigmask(plan.attr(), &empty)) return err;
  if (int err = posix_spawnattr_setsigdefault(plan.attr(), &defaults)) return err;
  return posix_spawnattr_setflags(plan.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

Error failure(const std::string& what, int err) { return Error{what + ": " + os_error_text(err)}; }

}  // namespace

std::optional<std::string> find_keeper_program() {
  std::array<char, 4096> self{};
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return std::nullopt;
  std::string dir(self.data(), static_cast<size_t>(n));
  dir.erase(dir.rfind('/') + 1);
  for (const std::string& candidate :
       {dir + kKeeperName, dir + TARNO_KEEPER_RELATIVE_DIR + "/" + kKeeperName}) {
    if (is_executable(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<UniqueFd> spawn_keeper(const KeeperSettings& settings, int stdout_fd, int stderr_fd,
                              int pidfd, const KeeperArgs& args) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return failure("Cannot make a socket pair", errno);
  }
  UniqueFd panel_end(pair[0]);
  UniqueFd keeper_end(pair[1]);
  // Copies above the target numbers; close-on-exec, so only the moves pass.
  std::array<UniqueFd, 4> copies;
  const std::array<int, 4> originals = {stdout_fd, stderr_fd, pidfd, keeper_end.get()};
  std::array<int, 4> sources{};
  for (size_t i = 0; i < originals.size(); ++i) {
    copies[i].reset(::fcntl(originals[i], F_DUPFD_CLOEXEC, kFirstFreeFd));
    if (!copies[i].valid()) return failure("Cannot pass the core to the keeper", errno);
    sources[i] = copies[i].get();
  }

  SpawnPlan plan;
  if (int err = plan_keeper(plan, sources)) return failure("Cannot start " + settings.program, err);
  std::vector<std::string> strings = {settings.program};
  for (std::string& arg : keeper_command_line(args)) strings.push_back(std::move(arg));
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  char* no_env[] = {nullptr};
  pid_t pid;
  if (int err = posix_spawn(&pid, settings.program.c_str(), plan.actions(), plan.attr(),
                            argv.data(), no_env)) {
    return failure("Cannot start " + settings.program, err);
  }
  // The program hands the keeper to a child of its own and ends at once.
  // With SIGCHLD ignored (a launcher may leave it so) the system reaps it
  // itself and there is no status to wait for: the keeper's own word on the
  // socket pair is what counts.
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    return Error{settings.program + " did not start"};
  }
  if (r != pid && errno != ECHILD) return failure("Cannot wait for " + settings.program, errno);
  return panel_end;
}

Result<KeeperLink> start_keeper(const KeeperSettings& settings, int stdout_fd, int stderr_fd,
                                int pidfd, const KeeperArgs& args) {
  Result<UniqueFd> spawned = spawn_keeper(settings, stdout_fd, stderr_fd, pidfd, args);
  if (!spawned) return Error{spawned.error()};
  UniqueFd panel_end = std::move(spawned.value());
  char word = 0;
  if (wait_readable(panel_end.get(), kKeeperStartMs) != 0 ||
      ::recv(panel_end.get(), &word, 1, 0) != 1 || word != kKeeperReadyByte) {
    // A keeper that is there after all must not read beside us.
    const char dismiss = kKeeperDismissByte;
    (void)::send(panel_end.get(), &dismiss, 1, MSG_NOSIGNAL);
    return Error{settings.program + " did not start"};
  }
  return KeeperLink(std::move(panel_end));
}

}  // namespace tarno
