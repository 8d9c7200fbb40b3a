#include "keeper/takeover.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/limits.h"
#include "keeper/core_claim.h"
#include "keeper/pidfd.h"
#include "keeper/socket_dir.h"
#include "keeper/unix_socket.h"
#include "text/os_error.h"

namespace tarno {
namespace {

using Clock = std::chrono::steady_clock;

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

Result<TakeoverListener> TakeoverListener::open(const std::string& dir, pid_t core_pid,
                                                pid_t keeper_pid) {
  const std::string path = dir + "/" + keeper_socket_name(core_pid, keeper_pid);
  const std::string temp = dir + "/" + keeper_socket_temp_name(core_pid, keeper_pid);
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
  struct stat st;
  if (::stat(temp.c_str(), &st) != 0 || ::listen(sock.get(), kBacklog) != 0 ||
      ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error{"Cannot listen on " + path + ": " + os_error_text(err)};
  }
  return TakeoverListener(std::move(sock), path, st.st_dev, st.st_ino);
}

TakeoverListener& TakeoverListener::operator=(TakeoverListener&& other) noexcept {
  if (this != &other) {
    remove();
    sock_ = std::move(other.sock_);
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

TakeoverListener::~TakeoverListener() { remove(); }

void TakeoverListener::remove() {
  // The name goes first: a panel that finds it refused then would take the
  // socket for one left behind and remove it, which is right by then.
  if (sock_.valid() && in_place()) ::unlink(path_.c_str());
  sock_.reset();
}

bool TakeoverListener::path_gone() const {
  struct stat st;
  return ::lstat(path_.c_str(), &st) != 0 && errno == ENOENT;
}

bool TakeoverListener::in_place() const {
  struct stat st;
  return ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

HandOver serve_takeover(int conn, uid_t expected_uid, const CoreOffer& offer,
                        const std::deque<std::string>& lines, std::span<const int> fds,
                        int timeout_ms, int confirm_ms) {
  const std::optional<uid_t> uid = peer_uid(conn);
  if (!uid || *uid != expected_uid) return HandOver::kRefused;
  set_send_timeout(conn, timeout_ms);
  CoreOffer head = offer;
  head.line_count = static_cast<std::uint32_t>(lines.size());
  if (send_frame(conn, encode_offer(head), fds) != 0) return HandOver::kFailed;
  for (const std::string& line : lines) {
    const std::string header = encode_frame_header(static_cast<std::uint32_t>(line.size()));
    const std::string_view parts[] = {header, line};
    if (send_all(conn, parts, {}) != 0) return HandOver::kFailed;
  }
  if (wait_readable(conn, confirm_ms) != 0) return HandOver::kFailed;
  char reply = 0;
  ssize_t n;
  do {
    n = ::recv(conn, &reply, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 1 && reply == kTakenByte ? HandOver::kTaken : HandOver::kFailed;
}

Result<void> confirm_takeover(TakenCore& taken) {
  const char byte = kTakenByte;
  const int err = send_frame(taken.link.get(), std::string_view(&byte, 1), {});
  // A keeper that stays with its core is the taker's link to it from now on.
  if (err != 0 || !taken.offer.keeper_stays) taken.link.reset();
  if (err != 0) return Error{"the keeper went away: " + os_error_text(err)};
  return {};
}

namespace {

std::string unanswered(const std::string& socket_path, int err) {
  if (err == EAGAIN) return socket_path + ": the keeper's queue is full";
  if (err == ETIMEDOUT) return socket_path + ": the keeper does not answer";
  return "Cannot connect to " + socket_path + ": " + os_error_text(err);
}

}  // namespace

namespace {

// The first step of both: connects, checks the keeper's user, takes the
// offer and its descriptors before `answer_by`.
Result<CoreOffer> receive_offer(const std::string& socket_path, uid_t expected_uid, bool* stale,
                                Deadline answer_by, UniqueFd* sock_out,
                                std::vector<UniqueFd>* fds) {
  *stale = false;
  if (socket_path.size() > max_socket_path()) return Error{socket_path + ": path too long"};
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return Error{"Cannot open a socket: " + os_error_text(errno)};
  if (const int err = connect_by(sock.get(), socket_path, answer_by)) {
    *stale = err == ECONNREFUSED;
    return Error{unanswered(socket_path, err)};
  }
  const std::optional<uid_t> uid = peer_uid(sock.get());
  if (!uid || *uid != expected_uid) return Error{socket_path + " belongs to another user"};

  std::string body;
  if (const int err = receive_frame(sock.get(), answer_by, kMaxOfferBodyBytes, &body, fds)) {
    if (err == ETIMEDOUT) return Error{unanswered(socket_path, err)};
    return Error{"No offer from " + socket_path + ": " + os_error_text(err)};
  }
  Result<CoreOffer> offer = decode_offer_body(body);
  if (!offer) return Error{socket_path + ": " + offer.error()};
  const bool ended = offer.value().ended.has_value();
  // A keeper that would let go of a live core is not taken from.
  if (!ended && !offer.value().keeper_stays) {
    return Error{socket_path + ": the keeper would not stay with its core"};
  }
  if (ended ? !fds->empty()
            : ((fds->size() != 3 && fds->size() != 4) || !is_pipe((*fds)[0].get()) ||
               !is_pipe((*fds)[1].get()) || pidfd_pid((*fds)[2].get()) != offer.value().pid)) {
    return Error{socket_path + ": the offer's descriptors are not the core's"};
  }
  *sock_out = std::move(sock);
  return offer;
}

}  // namespace

Result<CoreOffer> peek_offer(const std::string& socket_path, uid_t expected_uid, bool* stale,
                             Deadline answer_by) {
  UniqueFd sock;
  std::vector<UniqueFd> fds;
  // Dropped unconfirmed: the keeper goes on keeping its core.
  return receive_offer(socket_path, expected_uid, stale, answer_by, &sock, &fds);
}

Result<TakenCore> take_over_from(const std::string& socket_path, uid_t expected_uid, bool* stale,
                                 Deadline answer_by, int timeout_ms) {
  UniqueFd sock;
  std::vector<UniqueFd> fds;
  Result<CoreOffer> offer = receive_offer(socket_path, expected_uid, stale, answer_by, &sock, &fds);
  if (!offer) return Error{offer.error()};
  const bool ended = offer.value().ended.has_value();
  TakenCore taken;
  taken.offer = std::move(offer.value());
  // Each line within `timeout_ms` of the one before, all of them within a
  // few times that: a store of long lines on a loaded machine takes longer
  // than one bound, a keeper that stalls is still given up soon.
  const Deadline all_lines_by = deadline_in(timeout_ms * kLinesTimeoutFactor);
  // A keeper of another build may keep more lines than this panel holds:
  // all are read, the newest this panel holds are kept, in a ring.
  const std::uint32_t count = taken.offer.line_count;
  const std::size_t held = std::min<std::size_t>(count, limits::kLogLines);
  taken.lines.reserve(held);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string line;
    std::vector<UniqueFd> stray;
    const Deadline line_by = std::min(all_lines_by, deadline_in(timeout_ms));
    if (const int err = receive_frame(sock.get(), line_by, kMaxOfferLineBytes, &line, &stray)) {
      return Error{socket_path + ": the kept lines were cut short: " + os_error_text(err)};
    }
    if (Result<void> ok = check_offer_line(line); !ok || !stray.empty()) {
      return Error{socket_path + ": " + (ok ? "a line came with descriptors" : ok.error())};
    }
    if (taken.lines.size() < held) {
      taken.lines.push_back(std::move(line));
    } else {
      taken.lines[i % held] = std::move(line);
    }
  }
  // The oldest line kept is the one after the last overwritten.
  if (count > held) {
    std::rotate(taken.lines.begin(), taken.lines.begin() + count % held, taken.lines.end());
  }
  if (!ended) {
    taken.stdout_pipe = std::move(fds[0]);
    taken.stderr_pipe = std::move(fds[1]);
    taken.pidfd = std::move(fds[2]);
    // With its claim when its keeper holds one: a claim file since removed
    // with its folder (a new login) claims nothing and is dropped.
    const std::string dir = socket_path.substr(0, socket_path.rfind('/'));
    if (fds.size() == 4 && is_core_claim(fds[3].get(), dir)) taken.claim = std::move(fds[3]);
  }
  set_send_timeout(sock.get(), timeout_ms);
  taken.link = std::move(sock);
  return taken;
}

Result<TakenCore> take_over_from(const std::string& socket_path, uid_t expected_uid, bool* stale,
                                 int timeout_ms) {
  return take_over_from(socket_path, expected_uid, stale, deadline_in(timeout_ms), timeout_ms);
}

namespace {

// The core pid a keeper's socket is named after; 0 when it names none.
pid_t pid_of_socket(std::string_view name) {
  constexpr std::string_view kPrefix = "keeper-";
  name.remove_prefix(std::min(name.size(), kPrefix.size()));
  pid_t pid = 0;
  for (char c : name) {
    if (c < '0' || c > '9') break;
    if (pid > 100'000'000) return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

bool is_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

std::vector<KeeperSocket> keeper_sockets(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      if (is_keeper_socket_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<KeeperSocket> sockets;
  for (const std::string& name : names) sockets.push_back({dir + "/" + name, pid_of_socket(name)});
  return sockets;
}

bool socket_names_live_core(const KeeperSocket& socket) { return is_alive(socket.pid); }

TakeoverScan take_over_kept_core(const std::string& dir, uid_t expected_uid,
                                 const std::function<void(const std::string&)>& warn, int search_ms,
                                 int answer_ms) {
  TakeoverScan scan;
  const Deadline search_by = deadline_in(search_ms);
  // Live cores before last words: a keeper holding the words of a core that
  // ended must never hide a live one.
  std::vector<KeeperSocket> sockets = keeper_sockets(dir);
  std::stable_partition(sockets.begin(), sockets.end(),
                        [](const KeeperSocket& s) { return is_alive(s.pid); });
  for (const KeeperSocket& socket : sockets) {
    const std::string& path = socket.path;
    const pid_t pid = socket.pid;
    if (Clock::now() >= search_by) {
      // Not asked this time: its core still counts as one this panel lacks.
      if (is_alive(pid)) scan.unheld.push_back({pid, path + ": not asked in time"});
      continue;
    }
    bool stale = false;
    Result<TakenCore> taken =
        take_over_from(path, expected_uid, &stale, std::min(search_by, deadline_in(answer_ms)),
                       kTakeoverTimeoutMs);
    if (taken) {
      // Last words taken while a live core was not handed over: that core
      // still stands in the way of a second one.
      if (!taken.value().offer.ended) scan.unheld.clear();
      scan.taken = std::move(taken.value());
      return scan;
    }
    if (stale) {
      ::unlink(path.c_str());
      continue;
    }
    // Another panel may have taken this one a moment ago; that is no news.
    if (taken.error().find(os_error_text(ECONNRESET)) != std::string::npos) continue;
    warn(taken.error());
    // Another user's socket in our directory names no core of ours.
    if (taken.error().find("belongs to another user") != std::string::npos) continue;
    if (is_alive(pid)) scan.unheld.push_back({pid, taken.error()});
  }
  return scan;
}

}  // namespace tarno
