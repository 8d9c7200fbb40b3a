#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace tarno {

// The user id of the process at the other end of a connected Unix socket, as
// the kernel recorded it (SO_PEERCRED); nullopt when it cannot be had.
std::optional<uid_t> peer_uid(int sock);

// Waits up to `timeout_ms` for `fd` to become readable (or hung up). Returns
// 0, ETIMEDOUT or the error of poll.
int wait_readable(int fd, int timeout_ms);

using Deadline = std::chrono::steady_clock::time_point;
Deadline deadline_in(int timeout_ms);

// Connects the non-blocking stream socket `sock` to the Unix socket at
// `socket_path` without blocking past `deadline`. Returns 0 or an error
// number: EAGAIN when the listener's queue is full, ETIMEDOUT when it did
// not accept in time.
int connect_by(int sock, const std::string& socket_path, Deadline deadline);

// Sends `parts` whole, in order, on a blocking stream socket, with `fds`
// attached to the first bytes; the parts are never joined into one buffer.
// Never raises SIGPIPE. Returns 0 or an error number.
int send_all(int sock, std::span<const std::string_view> parts, std::span<const int> fds);
int send_frame(int sock, std::string_view frame, std::span<const int> fds);

// Receives one frame (a 4-byte length, then the body of at most `max_bytes`)
// before `deadline`, and the descriptors that came with it (close-on-exec).
// Returns 0, ETIMEDOUT, ECONNRESET when the peer closed first, EMSGSIZE for
// a longer frame or descriptors cut short, or the error of the failed call.
int receive_frame(int sock, Deadline deadline, size_t max_bytes, std::string* body,
                  std::vector<UniqueFd>* fds);

}  // namespace tarno
