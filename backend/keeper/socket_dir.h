#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarno {

// Where keepers listen: "$XDG_RUNTIME_DIR/<application id>". The error says
// why there is none, for one line on standard error. `runtime_dir` is the
// variable's value (nullptr when unset); it must be an absolute path. The
// directory is made ready as prepare_private_dir() does.
Result<std::string> keeper_socket_dir(const char* runtime_dir, std::string_view application_id);

// Makes `path` a directory that only this user can enter: created with mode
// 0700 when missing; an existing one must be a real directory (not a
// symbolic link) owned by this user, and is set to 0700 if it was more open.
// Anything else is refused and left alone.
Result<void> prepare_private_dir(const std::string& path);

// Where keepers listen when the usual place cannot be had (no
// XDG_RUNTIME_DIR, or a path too long for a socket): "<base>/<application
// id>-<uid>", made ready as prepare_private_dir() does, so a folder someone
// else made there is refused. The base is $TMPDIR (when absolute) or /tmp
// unless given. The error names both failures.
Result<std::string> keeper_socket_dir_or_fallback(const char* runtime_dir,
                                                  std::string_view application_id,
                                                  std::string_view fallback_base = "");
std::string fallback_socket_dir_path(std::string_view base, std::string_view application_id,
                                     uid_t uid);

// "keeper-<core pid>-<keeper pid>.sock": the socket of the keeper holding
// core `core_pid`; two keepers of one core never share it.
std::string keeper_socket_name(pid_t core_pid, pid_t keeper_pid);
// Whether a directory entry is a keeper's socket name.
bool is_keeper_socket_name(std::string_view name);
// The name a keeper binds to before it moves the socket into place, so that
// a socket under its real name always listens.
std::string keeper_socket_temp_name(pid_t core_pid, pid_t keeper_pid);

// The longest socket path the system takes.
size_t max_socket_path();

}  // namespace tarno
