#include "keeper/takeover.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "keeper/pidfd.h"
#include "keeper/socket_dir.h"
#include "keeper/unix_socket.h"
#include "text/os_error.h"

namespace tarno {
namespace {

constexpr char kTakenByte = 'T';
constexpr int kBacklog = 4;

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), max_socket_path()));
  return address;
}

bool is_pipe(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

void set_send_timeout(int sock, int timeout_ms) {
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    // Without it a stalled peer holds the sender longer; nothing else changes.
  }
}

}  // namespace

Result<TakeoverListener> TakeoverListener::open(const std::string& dir, pid_t core_pid) {
  const std::string path = dir + "/" + keeper_socket_name(core_pid);
  const std::string temp = dir + "/" + keeper_socket_temp_name(core_pid);
  if (temp.size() > max_socket_path() || path.size() > max_socket_path()) {
    return Error{path + " is too long a path for a socket"};
  }
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return Error{"Cannot open a socket: " + os_error_text(errno)};
  // Both names hold this keeper's pid, which no live process shares: what
  // is there is left by a keeper that is gone.
  ::unlink(temp.c_str());
  const sockaddr_un address = socket_address(temp);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Error{"Cannot bind " + temp + ": " + os_error_text(errno)};
  }
  if (::listen(sock.get(), kBacklog) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error{"Cannot listen on " + path + ": " + os_error_text(err)};
  }
  return TakeoverListener(std::move(sock), path);
}

TakeoverListener& TakeoverListener::operator=(TakeoverListener&& other) noexcept {
  if (this != &other) {
    remove();
    sock_ = std::move(other.sock_);
    path_ = std::move(other.path_);
  }
  return *this;
}

TakeoverListener::~TakeoverListener() { remove(); }

void TakeoverListener::remove() {
  // The name goes first: a panel that finds it refused then would take the
  // socket for one left behind and remove it, which is right by then.
  if (sock_.valid()) ::unlink(path_.c_str());
  sock_.reset();
}

HandOver serve_takeover(int conn, uid_t expected_uid, const CoreOffer& offer,
                        std::span<const int> fds, int timeout_ms) {
  const std::optional<uid_t> uid = peer_uid(conn);
  if (!uid || *uid != expected_uid) return HandOver::kRefused;
  set_send_timeout(conn, timeout_ms);
  if (send_frame(conn, encode_offer(offer), fds) != 0) return HandOver::kFailed;
  if (wait_readable(conn, timeout_ms) != 0) return HandOver::kFailed;
  char reply = 0;
  ssize_t n;
  do {
    n = ::recv(conn, &reply, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 1 && reply == kTakenByte ? HandOver::kTaken : HandOver::kFailed;
}

Result<TakenCore> take_over_from(const std::string& socket_path, uid_t expected_uid, bool* stale,
                                 int timeout_ms) {
  *stale = false;
  if (socket_path.size() > max_socket_path()) return Error{socket_path + ": path too long"};
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return Error{"Cannot open a socket: " + os_error_text(errno)};
  const sockaddr_un address = socket_address(socket_path);
  int rc;
  do {
    rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    *stale = err == ECONNREFUSED;
    return Error{"Cannot connect to " + socket_path + ": " + os_error_text(err)};
  }
  const std::optional<uid_t> uid = peer_uid(sock.get());
  if (!uid || *uid != expected_uid) return Error{socket_path + " belongs to another user"};

  std::string body;
  std::vector<UniqueFd> fds;
  if (const int err = receive_frame(sock.get(), timeout_ms, &body, &fds)) {
    return Error{"No offer from " + socket_path + ": " + os_error_text(err)};
  }
  Result<CoreOffer> offer = decode_offer_body(body);
  if (!offer) return Error{socket_path + ": " + offer.error()};
  if (fds.size() != 3 || !is_pipe(fds[0].get()) || !is_pipe(fds[1].get()) ||
      pidfd_pid(fds[2].get()) != offer.value().pid) {
    return Error{socket_path + ": the offer's descriptors are not the core's"};
  }
  set_send_timeout(sock.get(), timeout_ms);
  const char taken = kTakenByte;
  if (send_frame(sock.get(), std::string_view(&taken, 1), {}) != 0) {
    return Error{socket_path + ": the keeper went away"};
  }
  return TakenCore{std::move(offer.value()), std::move(fds[0]), std::move(fds[1]),
                   std::move(fds[2])};
}

std::optional<TakenCore> take_over_kept_core(const std::string& dir, uid_t expected_uid,
                                             const std::function<void(const std::string&)>& warn,
                                             int timeout_ms) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      if (is_keeper_socket_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    bool stale = false;
    Result<TakenCore> taken = take_over_from(path, expected_uid, &stale, timeout_ms);
    if (taken) return std::move(taken.value());
    if (stale) {
      ::unlink(path.c_str());
      continue;
    }
    // Another panel may have taken this one a moment ago; that is no news.
    if (taken.error().find(os_error_text(ECONNRESET)) == std::string::npos) warn(taken.error());
  }
  return std::nullopt;
}

}  // namespace tarno
