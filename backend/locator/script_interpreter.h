#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarno {

// The program the kernel runs for a file that starts with "#!": the first
// word after it, as execve reads it from the file's first 256 bytes.
// nullopt when `head` (the file's first bytes) is no such script or one the
// kernel would refuse to run (no interpreter, a name cut off by the limit).
std::optional<std::string> script_interpreter(std::string_view head);

// Why running the file open as `file` (O_PATH is enough) could hand its
// arguments to a program that an account other than `user` and root can
// change: its "#!" interpreter, and an interpreter's own in turn, judged by
// walk_owned_path's rule. An interpreter named relative to the working
// folder is refused, as is an "env" interpreter, which finds its program on
// PATH only when it runs, and a file whose first bytes cannot be read.
// nullopt when the file is no script or each interpreter passes. Reads
// nothing but regular files. Any thread.
std::optional<std::string> interpreter_distrust(int file, uid_t user);

}  // namespace tarno
