#include "keeper/core_exit.h"

#include <sys/ioctl.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "text/small_file.h"

namespace tarno {
namespace {

// The first version of the pidfd information record; older system headers
// do not have it.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  std::int32_t exit_code;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr std::uint64_t kInfoExit = 1u << 3;
constexpr unsigned long kGetInfo = _IOWR(0xFF, 11, PidfdInfo);

std::optional<int> from_pidfd(int pidfd) {
  PidfdInfo info{};
  info.mask = kInfoExit;
  if (::ioctl(pidfd, kGetInfo, &info) != 0 || !(info.mask & kInfoExit)) return std::nullopt;
  return info.exit_code;
}

// Field 52 of /proc/PID/stat, while the process waits to be reaped.
std::optional<int> from_proc(int pid) {
  // Gone between the open and the read (reaped meanwhile) reads as nothing.
  const std::optional<std::string> read = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(paren + 1));
  std::string field;
  std::string state;
  int status = 0;
  for (int number = 3; fields >> field; ++number) {
    if (number == 3) state = field;
    if (number == 52) status = static_cast<int>(std::strtol(field.c_str(), nullptr, 10));
  }
  if (state != "Z") return std::nullopt;
  return status;
}

}  // namespace

std::optional<int> ended_wait_status(int pidfd, int pid) {
  if (std::optional<int> status = from_pidfd(pidfd)) return status;
  return from_proc(pid);
}

}  // namespace tarno
