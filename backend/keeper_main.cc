// tarno-gui-keeper: starts a core for its panel (or is given one), reads its
// output once its panel has gone, and hands the core to the next panel. See
// keeper/keeper.h. No GTK, no shell.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "keeper/core_claim.h"
#include "keeper/core_launch.h"
#include "keeper/core_offer.h"
#include "keeper/keeper.h"
#include "keeper/keeper_args.h"
#include "keeper/unix_socket.h"
#include "process/child_process.h"
#include "process/core_process.h"

namespace {

// How long a panel may take to say what to start.
constexpr int kLaunchWaitMs = 30'000;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

void say(const std::string& text) { std::fprintf(stderr, "tarno-gui-keeper: %s\n", text.c_str()); }

// Automation builds only: a keeper that is slow to run, held until the file
// TARNO_AUTOMATION_KEEPER_AWAIT names exists (a minute at most).
void await_for_tests() {
#ifdef TARNO_AUTOMATION
  const char* path = std::getenv("TARNO_AUTOMATION_KEEPER_AWAIT");
  if (path == nullptr || *path == '\0') return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (::access(path, F_OK) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
#endif
}

// Says that it runs, reads what to start from the panel, starts it in a
// session of its own and answers with its pid, pipes and pidfd. False when
// there is nothing to keep. A panel that gave up before this keeper ran has
// closed its end: no command line comes, and no core starts.
bool start_core(tarno::KeeperSetup& setup) {
  await_for_tests();
  const char ready = tarno::kKeeperReadyByte;
  if (::send(setup.panel.get(), &ready, 1, MSG_NOSIGNAL) != 1) return false;
  std::string body;
  std::vector<tarno::UniqueFd> stray;
  if (const int err = tarno::receive_frame(setup.panel.get(), tarno::deadline_in(kLaunchWaitMs),
                                           tarno::kMaxLaunchBodyBytes, &body, &stray)) {
    say("no launch from the panel: error " + std::to_string(err));
    return false;
  }
  tarno::Result<tarno::CoreLaunch> launch = tarno::decode_launch_body(body);
  // The one descriptor that may come with it is the panel's claim (one
  // whose file was removed meanwhile claims nothing and is dropped).
  if (!launch || stray.size() > 1) {
    say(launch ? "a launch came with more than the claim" : launch.error());
    return false;
  }
  if (stray.size() == 1 && setup.socket_dir &&
      tarno::is_core_claim(stray[0].get(), *setup.socket_dir)) {
    setup.claim = std::move(stray[0]);
  }
  tarno::SpawnOptions options;
  options.extra_env = {{"NO_COLOR", "1"}};
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  options.null_stdin = true;
  options.new_session = true;
  tarno::ChildProcess child;
  int err =
      tarno::ChildProcess::spawn(launch.value().program, launch.value().args, options, &child);
  tarno::CoreProcess core;
  if (err == 0) {
    err = tarno::CoreProcess::own_child(child.pid(), &core);
    if (err != 0) {
      (void)child.kill();
      (void)child.wait();
    }
  }
  if (err != 0) {
    (void)tarno::send_frame(setup.panel.get(), tarno::encode_launch_reply({0, err}), {});
    return false;
  }
  setup.pid = child.pid();
  setup.stdout_pipe = child.take_stdout();
  setup.stderr_pipe = child.take_stderr();
  setup.pidfd.reset(::fcntl(core.pidfd(), F_DUPFD_CLOEXEC, 0));
  setup.args = launch.value().args;
  setup.is_parent = true;
  const int fds[] = {setup.stdout_pipe.get(), setup.stderr_pipe.get(), setup.pidfd.get()};
  if (!setup.pidfd.valid() ||
      tarno::send_frame(setup.panel.get(), tarno::encode_launch_reply({setup.pid, 0}), fds) != 0) {
    // A panel gone before the answer: the core is kept like any other.
    say("the panel did not hear that the core started");
  }
  return setup.pidfd.valid();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> argv_strings(argv + 1, argv + argc);
  tarno::Result<tarno::KeeperArgs> args = tarno::parse_keeper_args(argv_strings);
  if (!args) {
    say(args.error());
    return 2;
  }
  const bool adopting = args.value().pid > 0;
  std::vector<int> needed = {tarno::kKeeperPanelFd};
  if (adopting)
    needed = {tarno::kKeeperStdoutFd, tarno::kKeeperStderrFd, tarno::kKeeperPidFd,
              tarno::kKeeperPanelFd};
  for (const int fd : needed) {
    if (!is_open(fd)) {
      say("descriptor " + std::to_string(fd) + " is not open");
      return 2;
    }
    // Nothing the keeper starts may hold them.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  // The panel waits for this process alone; the keeper itself goes on in a
  // child of its own session, which nobody has to reap once the panel is
  // gone and which no hang-up of the panel's terminal or session reaches.
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("tarno-gui-keeper: fork");
    return 1;
  }
  if (pid > 0) return 0;
  if (::setsid() < 0) {
    // Already a session leader: cannot happen for a fresh child.
  }
  // No directory is held busy by the keeper.
  if (::chdir("/") != 0) {
    // The keeper opens no file by a relative path.
  }
  // A panel that goes away mid-transfer must not end the keeper.
  ::signal(SIGPIPE, SIG_IGN);

  tarno::KeeperSetup setup;
  setup.panel.reset(tarno::kKeeperPanelFd);
  setup.mode = args.value().mode;
  setup.started_ns = args.value().started_ns;
  setup.socket_dir = args.value().socket_dir;
  if (adopting) {
    setup.stdout_pipe.reset(tarno::kKeeperStdoutFd);
    setup.stderr_pipe.reset(tarno::kKeeperStderrFd);
    setup.pidfd.reset(tarno::kKeeperPidFd);
    setup.pid = args.value().pid;
    // The panel's claim, when it passed one (the number is free otherwise).
    if (setup.socket_dir && tarno::is_core_claim(tarno::kKeeperClaimFd, *setup.socket_dir)) {
      ::fcntl(tarno::kKeeperClaimFd, F_SETFD, FD_CLOEXEC);
      setup.claim.reset(tarno::kKeeperClaimFd);
    }
  } else {
    // The core is this process's child: its exit status is known here on
    // every kernel, whoever reaps orphans on this system.
    ::signal(SIGCHLD, SIG_DFL);
    if (!start_core(setup)) return 0;
  }
  tarno::run_keeper(std::move(setup));
  return 0;
}
