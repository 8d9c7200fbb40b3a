#include "keeper/keeper_launch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "base/wipe_secret.h"
#include "keeper/core_offer.h"
#include "keeper/keeper.h"
#include "keeper/unix_socket.h"
#include "text/os_error.h"

namespace tarno {
namespace {

constexpr const char* kKeeperName = "tarno-gui-keeper";
// Above the keeper's fixed descriptors, so no move clobbers another's source.
constexpr int kFirstFreeFd = 10;
// How long a keeper that runs may take to answer with the core it started.
constexpr int kKeeperAnswerMs = 5000;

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

// Standard input and output on /dev/null (a keeper must not hold whatever
// pipe the panel writes to), standard error on the keeper's log (else
// /dev/null), the descriptors at their numbers, nothing else, and a clean
// signal state. Returns 0 or an error number.
int plan_keeper(SpawnPlan& plan, std::span<const int> sources, std::span<const int> targets,
                int log_fd) {
  if (!plan.ok()) return ENOMEM;
  posix_spawn_file_actions_t* a = plan.actions();
  if (int err = posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0)) return err;
  if (int err = posix_spawn_file_actions_addopen(a, 1, "/dev/null", O_WRONLY, 0)) return err;
  if (int err = posix_spawn_file_actions_adddup2(a, log_fd >= 0 ? log_fd : 1, 2)) return err;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (int err = posix_spawn_file_actions_adddup2(a, sources[i], targets[i])) return err;
  }
  if (int err = posix_spawn_file_actions_addclosefrom_np(a, kKeeperClaimFd + 1)) return err;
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

namespace {

// The keeper's log, opened for appending; emptied first once it has grown
// past its bound. -1 when there is none.
UniqueFd open_keeper_log(const KeeperSettings& settings) {
  if (!settings.log_path) return UniqueFd();
  UniqueFd fd(::open(settings.log_path->c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  struct stat st;
  if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size > kMaxKeeperLogBytes) {
    if (::ftruncate(fd.get(), 0) != 0) {
      // A log that cannot be emptied is still appended to.
    }
  }
  return fd;
}

// Spawns the keeper program with `originals` at `targets` and the panel's
// socket pair; returns the panel's end.
Result<UniqueFd> spawn_keeper_with(const KeeperSettings& settings, std::vector<int> originals,
                                   std::vector<int> targets, const KeeperArgs& args) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return failure("Cannot make a socket pair", errno);
  }
  UniqueFd panel_end(pair[0]);
  UniqueFd keeper_end(pair[1]);
  originals.push_back(keeper_end.get());
  targets.push_back(kKeeperPanelFd);
  // Copies above the target numbers; close-on-exec, so only the moves pass.
  std::vector<UniqueFd> copies(originals.size());
  std::vector<int> sources(originals.size());
  for (size_t i = 0; i < originals.size(); ++i) {
    copies[i].reset(::fcntl(originals[i], F_DUPFD_CLOEXEC, kFirstFreeFd));
    if (!copies[i].valid()) return failure("Cannot pass the core to the keeper", errno);
    sources[i] = copies[i].get();
  }
  UniqueFd log = open_keeper_log(settings);
  UniqueFd log_copy;
  if (log.valid()) log_copy.reset(::fcntl(log.get(), F_DUPFD_CLOEXEC, kFirstFreeFd));

  SpawnPlan plan;
  if (int err = plan_keeper(plan, sources, targets, log_copy.get())) {
    return failure("Cannot start " + settings.program, err);
  }
  std::vector<std::string> strings = {settings.program};
  for (std::string& arg : keeper_command_line(args)) strings.push_back(std::move(arg));
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // A keeper that starts the core passes this program's environment on to
  // it, as a core started here would have; one given a running core needs
  // none.
  char* no_env[] = {nullptr};
  pid_t pid;
  if (int err = posix_spawn(&pid, settings.program.c_str(), plan.actions(), plan.attr(),
                            argv.data(), args.pid > 0 ? no_env : environ)) {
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

}  // namespace

Result<UniqueFd> spawn_keeper(const KeeperSettings& settings, int stdout_fd, int stderr_fd,
                              int pidfd, const KeeperArgs& args, int claim_fd) {
  std::vector<int> originals = {stdout_fd, stderr_fd, pidfd};
  std::vector<int> targets = {kKeeperStdoutFd, kKeeperStderrFd, kKeeperPidFd};
  if (claim_fd >= 0) {
    originals.push_back(claim_fd);
    targets.push_back(kKeeperClaimFd);
  }
  return spawn_keeper_with(settings, std::move(originals), std::move(targets), args);
}

Result<LaunchedCore> launch_core_in_keeper(const KeeperSettings& settings, const CoreLaunch& launch,
                                           const KeeperArgs& args, LaunchFailure* failure,
                                           int* core_error, int ready_ms, int claim_fd) {
  *core_error = 0;
  *failure = LaunchFailure::kNoKeeper;
  KeeperArgs spawn_args = args;
  spawn_args.pid = 0;
  Result<UniqueFd> spawned = spawn_keeper_with(settings, {}, {}, spawn_args);
  if (!spawned) return Error{spawned.error()};
  UniqueFd panel_end = std::move(spawned.value());
  // Until it has said that it runs, the keeper has nothing to start: closing
  // our end is all it takes to give up on it.
  char word = 0;
  ssize_t got = -1;
  if (wait_readable(panel_end.get(), ready_ms) == 0) {
    do {
      got = ::recv(panel_end.get(), &word, 1, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
  }
  if (got != 1 || word != kKeeperReadyByte) {
    *failure = LaunchFailure::kKeeperSlow;
    return Error{settings.program + (got == 0 ? " ended before it ran" : " did not run in time")};
  }
  *failure = LaunchFailure::kKeeperSilent;
  const auto give_up = [&](const std::string& why) {
    // A keeper that is there after all ends, with any core it started.
    const char dismiss = kKeeperDismissByte;
    (void)::send(panel_end.get(), &dismiss, 1, MSG_NOSIGNAL);
    return Error{settings.program + " did not start the core: " + why};
  };
  std::string frame = encode_launch(launch);
  const int claim[] = {claim_fd};
  const int sent =
      send_frame(panel_end.get(), frame, std::span<const int>(claim, claim_fd >= 0 ? 1 : 0));
  wipe_secret(frame);  // the auth key
  if (sent != 0) return give_up(os_error_text(sent));
  std::string body;
  std::vector<UniqueFd> fds;
  if (const int err = receive_frame(panel_end.get(), deadline_in(kKeeperAnswerMs),
                                    kMaxLaunchBodyBytes, &body, &fds)) {
    return give_up(err == ETIMEDOUT ? "no answer in time" : os_error_text(err));
  }
  Result<LaunchReply> reply = decode_launch_reply_body(body);
  if (!reply) return give_up(reply.error());
  if (reply.value().error != 0) {
    *failure = LaunchFailure::kCore;
    *core_error = reply.value().error;
    return Error{os_error_text(reply.value().error)};
  }
  if (fds.size() != 3) return give_up("the core's descriptors did not come");
  *failure = LaunchFailure::kNone;
  LaunchedCore core;
  core.pid = reply.value().pid;
  core.stdout_pipe = std::move(fds[0]);
  core.stderr_pipe = std::move(fds[1]);
  core.pidfd = std::move(fds[2]);
  core.link = KeeperLink(std::move(panel_end));
  return core;
}

KeeperLink::Word KeeperLink::read_word(std::optional<int>* wait_status) {
  if (!end_.valid()) return Word::kKeeperGone;
  char word[1 + sizeof(std::int32_t)];
  ssize_t n;
  do {
    n = ::recv(end_.get(), word, sizeof word, MSG_DONTWAIT | MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Word::kNothingYet;
  if (n <= 0) return Word::kKeeperGone;
  if (word[0] != kCoreEndedByte) {
    // Nothing else comes after the start: a stray byte is dropped.
    (void)::recv(end_.get(), word, 1, MSG_DONTWAIT);
    return Word::kNothingYet;
  }
  if (static_cast<size_t>(n) < sizeof word) return Word::kNothingYet;
  (void)::recv(end_.get(), word, sizeof word, MSG_DONTWAIT);
  std::int32_t status;
  std::memcpy(&status, word + 1, sizeof status);
  *wait_status = status == kUnknownWaitStatus ? std::nullopt : std::optional<int>(status);
  say_end_taken();
  return Word::kCoreEnded;
}

void KeeperLink::say_end_taken() {
  const char taken = kEndTakenByte;
  (void)::send(end_.get(), &taken, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

Result<KeeperLink> start_keeper(const KeeperSettings& settings, int stdout_fd, int stderr_fd,
                                int pidfd, const KeeperArgs& args, int claim_fd) {
  Result<UniqueFd> spawned = spawn_keeper(settings, stdout_fd, stderr_fd, pidfd, args, claim_fd);
  if (!spawned) return Error{spawned.error()};
  return KeeperLink(std::move(spawned.value()));
}

}  // namespace tarno
