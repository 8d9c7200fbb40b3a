#pragma once

// File system images for tests that mount them (as root): made with a mkfs
// program and attached to a loop device of their own.

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/unique_fd.h"

extern char** environ;

namespace tarno::testing {

// Runs a program with fixed arguments, its output dropped; true when it
// exited with 0.
inline bool run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An image file of `size` bytes made into a file system by `mkfs` (the
// program and its options; the image's path goes last).
inline bool make_image(const std::string& image, std::uintmax_t size,
                       std::vector<std::string> mkfs) {
  { const UniqueFd made(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)); }
  std::filesystem::resize_file(image, size);
  mkfs.push_back(image);
  return run_quietly(std::move(mkfs));
}

// A loop device over a file, set to go away once the last one using it lets
// go: the descriptor held here, or a mount of it. So none is left behind,
// even by a test that crashes.
class LoopDevice {
 public:
  // Attaches `file`; false, with the reason in `*why`, where no loop device
  // can be had.
  bool attach(const std::string& file, std::string* why) {
    const UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    const UniqueFd backing(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    if (!control.valid() || !backing.valid()) {
      *why = "no loop devices here";
      return false;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
      const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
      if (number < 0) break;
      const std::string path = "/dev/loop" + std::to_string(number);
      UniqueFd device(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      if (!device.valid()) break;
      struct loop_config config {};
      config.fd = static_cast<__u32>(backing.get());
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) {
        fd_ = std::move(device);
        path_ = path;
        return true;
      }
      if (errno != EBUSY) break;  // taken by another meanwhile: the next one
    }
    *why = "cannot attach a loop device here";
    return false;
  }
  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
};

}  // namespace tarno::testing
