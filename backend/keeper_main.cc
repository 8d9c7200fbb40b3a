// tarno-gui-keeper: reads a core's output once its panel has gone, and hands
// the core to the next panel. Started by the panel with every core; see
// keeper/keeper.h. No GTK, no shell.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "keeper/keeper.h"
#include "keeper/keeper_args.h"

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> argv_strings(argv + 1, argv + argc);
  tarno::Result<tarno::KeeperArgs> args = tarno::parse_keeper_args(argv_strings);
  if (!args) {
    std::fprintf(stderr, "tarno-gui-keeper: %s\n", args.error().c_str());
    return 2;
  }
  for (const int fd : {tarno::kKeeperStdoutFd, tarno::kKeeperStderrFd, tarno::kKeeperPidFd,
                       tarno::kKeeperPanelFd}) {
    if (!is_open(fd)) {
      std::fprintf(stderr, "tarno-gui-keeper: descriptor %d is not open\n", fd);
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
  setup.stdout_pipe.reset(tarno::kKeeperStdoutFd);
  setup.stderr_pipe.reset(tarno::kKeeperStderrFd);
  setup.pidfd.reset(tarno::kKeeperPidFd);
  setup.panel.reset(tarno::kKeeperPanelFd);
  setup.pid = args.value().pid;
  setup.mode = args.value().mode;
  setup.started_ns = args.value().started_ns;
  setup.socket_dir = args.value().socket_dir;
  tarno::run_keeper(std::move(setup));
  return 0;
}
