/*
 * Opens a pidfd by raw system call, and turns one back into a pid by scanning the kernel's fdinfo
 * text for its "Pid:" line.
 */
#include "keeper/pidfd.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "text/small_file.h"

namespace tarno {

UniqueFd open_pidfd(pid_t pid) {
  // pidfd_open's descriptors are always close-on-exec.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

std::optional<pid_t> pidfd_pid(int fd) {
  const std::optional<std::string> info =
      read_small_file("/proc/self/fdinfo/" + std::to_string(fd));
  if (!info) return std::nullopt;
  std::string_view rest = *info;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and an unterminated last line would be read
    // forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("Pid:")) continue;
    line.remove_prefix(4);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    long value = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // from_chars takes a minus sign, so the -1 of a reaped process parses and is returned as a
    // value.
    if (ec != std::errc() || ptr == line.data()) return std::nullopt;
    return static_cast<pid_t>(value);
  }
  return std::nullopt;
}

}  // namespace tarno
