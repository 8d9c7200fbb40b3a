#include "keeper/pidfd.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tarno {

UniqueFd open_pidfd(pid_t pid) {
  // pidfd_open's descriptors are always close-on-exec.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

std::optional<pid_t> pidfd_pid(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(info, line);) {
    if (!line.starts_with("Pid:")) continue;
    try {
      return static_cast<pid_t>(std::stol(line.substr(4)));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace tarno
