/*
 * Moves length-prefixed frames and file descriptors across Unix stream sockets. A frame comes in
 * through receive_frame, which fills the header and then the body by alternating a bounded wait
 * with a single recvmsg until enough bytes are there. Going out, send_frame hands its bytes to
 * send_all, which repeats sendmsg over what is left. Connecting and receiving work against a fixed
 * steady-clock deadline, so retries use up the time left instead of starting it anew. Functions
 * that report errors return positive errno numbers; the internal receive_some alone returns them
 * negated, beside its byte counts.
 */
#include "keeper/unix_socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "keeper/core_offer.h"

namespace tarno {
namespace {

// Room for more descriptors than an offer carries, so that extra ones are
// seen (and closed) rather than cut off silently.
constexpr size_t kMaxPassedFds = 8;

using Clock = std::chrono::steady_clock;

// Never negative: poll takes a negative timeout as "wait forever", so a deadline already past must
// become 0.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One recvmsg of up to `size` bytes into `into`, collecting descriptors.
// Returns the byte count, 0 at end of stream, or -errno.
ssize_t receive_some(int sock, char* into, size_t size, std::vector<UniqueFd>* fds) {
  iovec iov{into, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the control header too. With three descriptors on 64-bit Linux it is 28 and
    // CMSG_LEN(0) is 16, so (28 - 16) / 4 gives 3.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds->emplace_back(fd);
    }
  }
  // Tested only after the loop, so that descriptors which did arrive have an owner in `fds` and
  // are closed with it.
  if (msg.msg_flags & MSG_CTRUNC) return -EMSGSIZE;
  return n;
}

// Fills `into` whole before `deadline`. Returns 0 or an error number.
int receive_exactly(int sock, char* into, size_t size, Clock::time_point deadline,
                    std::vector<UniqueFd>* fds) {
  size_t got = 0;
  while (got < size) {
    // Each pass gets only the time left, so the deadline covers the whole buffer. With none left,
    // bytes already queued are still taken.
    if (const int err = wait_readable(sock, remaining_ms(deadline))) return err;
    const ssize_t n = receive_some(sock, into + got, size - got, fds);
    if (n == -EAGAIN) continue;  // a non-blocking socket woken early
    if (n < 0) return static_cast<int>(-n);
    if (n == 0) return ECONNRESET;
    got += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int connect_by(int sock, const std::string& socket_path, Deadline deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal size is refused as well: the zeroed address must keep one byte as terminator. With
  // Linux's 108-byte sun_path the longest path is 107 bytes.
  if (socket_path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  pollfd p{sock, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, remaining_ms(deadline));
  } while (n < 0 && errno == EINTR);
  if (n == 0) return ETIMEDOUT;
  if (n < 0) return errno;
  // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for connected.
  int err = 0;
  socklen_t length = sizeof err;
  if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return errno;
  return err;
}

std::optional<uid_t> peer_uid(int sock) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    return std::nullopt;
  }
  return cred.uid;
}

int wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // Fixed once, so that a poll restarted after a signal does not wait the full time again.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return 0;
    if (n == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

int send_all(int sock, std::span<const std::string_view> parts, std::span<const int> fds) {
  // The control buffer below has room for kMaxPassedFds descriptors; more would overrun it.
  if (fds.size() > kMaxPassedFds) return EINVAL;
  std::vector<iovec> iov;
  for (std::string_view part : parts) {
    if (!part.empty()) iov.push_back({const_cast<char*>(part.data()), part.size()});
  }
  size_t first = 0;
  bool fds_sent = fds.empty();
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedFds)] = {};
    if (!fds_sent) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // The descriptors went with the first bytes; attaching them again after a partial send would
    // give the peer duplicates.
    fds_sent = true;
    // Step over what went out, whole parts first.
    while (n > 0 && first < iov.size()) {
      // With parts of 4 and 10 bytes and n = 6, the first step of 4 finishes part one, and the
      // next step of 2 leaves 8 bytes of part two.
      const size_t step = std::min(static_cast<size_t>(n), iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
      iov[first].iov_len -= step;
      n -= static_cast<ssize_t>(step);
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return 0;
}

int send_frame(int sock, std::string_view frame, std::span<const int> fds) {
  const std::string_view parts[] = {frame};
  return send_all(sock, parts, fds);
}

int receive_frame(int sock, Deadline deadline, size_t max_bytes, std::string* body,
                  std::vector<UniqueFd>* fds) {
  char header[kOfferHeaderBytes];
  if (const int err = receive_exactly(sock, header, sizeof header, deadline, fds)) return err;
  const std::uint32_t length = offer_body_length(std::string_view(header, sizeof header));
  // Checked before the body is sized, so the peer's length cannot make this allocate more than
  // `max_bytes`.
  if (length > max_bytes) return EMSGSIZE;
  body->assign(length, '\0');
  return receive_exactly(sock, body->data(), length, deadline, fds);
}

Deadline deadline_in(int timeout_ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
}

}  // namespace tarno
