/*
 * Lets a short-lived caller put one question to a running panel over a Unix socket and get one
 * answer back. The panel's side listens on a socket named after its pid, reads a one-byte question
 * from a connection and sends an exit status with two texts. The asking side lists the sockets in
 * a directory by that same name pattern and asks them one at a time. Both sides check the account
 * of their peer before they read or send anything, and both use the same length-prefixed frames.
 */
#include "keeper/panel_socket.h"

#include <dirent.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "keeper/core_offer.h"
#include "keeper/socket_dir.h"
#include "keeper/wire_fields.h"
#include "text/os_error.h"

namespace tarno {
namespace {

constexpr std::string_view kPrefix = "panel-";
constexpr std::string_view kSuffix = ".sock";
constexpr int kBacklog = 4;
// A question is a few bytes sent at once: a peer slower than this is not
// waited for on the panel's loop.
constexpr int kQuestionMs = 200;
// Each flag has its own bit in the question's single byte, so a question that asks for both is
// sent as 3.
constexpr std::uint8_t kDisconnectBit = 1;
constexpr std::uint8_t kStatusBit = 2;
constexpr size_t kMaxAnswerText = 64 * 1024;

// One frame: its length, then the body.
int send_body(int sock, std::string_view body) {
  const std::string header = encode_frame_header(static_cast<std::uint32_t>(body.size()));
  const std::string_view parts[] = {header, body};
  return send_all(sock, parts, {});
}

// Prefix and suffix cannot overlap, so the subtraction never goes below zero; "panel-.sock" leaves
// no digits and is refused. Ten digits hold the largest 32-bit pid, 2147483647.
bool is_panel_socket_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return !digits.empty() && digits.size() <= 10 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The order of the fields is the format: decode_answer() must read them in the same order. Longer
// texts are cut to the limit.
std::string encode_answer(const PanelAnswer& answer) {
  std::string body;
  put(body, static_cast<std::int32_t>(answer.exit_status));
  put_text(body, std::string_view(answer.out).substr(0, kMaxAnswerText));
  put_text(body, std::string_view(answer.err).substr(0, kMaxAnswerText));
  return body;
}

Result<PanelAnswer> decode_answer(std::string_view body) {
  FieldReader reader(body);
  const auto exit_status = reader.number<std::int32_t>();
  const auto out = reader.text(kMaxAnswerText);
  const auto err = reader.text(kMaxAnswerText);
  // Bytes left over after the last field make the answer invalid too, not just missing ones.
  if (!exit_status || !out || !err || !reader.done()) return Error{"a garbled answer"};
  return PanelAnswer{*exit_status, std::string(*out), std::string(*err)};
}

}  // namespace

Result<PanelListener> PanelListener::open(const std::string& dir, pid_t pid) {
  const std::string path =
      dir + "/" + std::string(kPrefix) + std::to_string(pid) + std::string(kSuffix);
  // Checked before the path is copied into the fixed-size sun_path below.
  if (path.size() > max_socket_path()) return Error{path + " is too long a path for a socket"};
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return Error{"Cannot open a socket: " + os_error_text(errno)};
  // The name holds this process's pid, which no live process shares: what
  // is there was left by a panel that is gone.
  ::unlink(path.c_str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Error{"Cannot bind " + path + ": " + os_error_text(errno)};
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || ::listen(sock.get(), kBacklog) != 0) {
    // Saved first, because unlink() may overwrite errno before the message is built.
    const int err = errno;
    ::unlink(path.c_str());
    return Error{"Cannot listen on " + path + ": " + os_error_text(err)};
  }
  // The device and inode identify the socket file made here, so that the destructor can tell it
  // from a later one at the same path.
  return PanelListener(std::move(sock), path, st.st_dev, st.st_ino);
}

PanelListener::~PanelListener() {
  if (!sock_.valid()) return;
  struct stat st;
  // Another socket may have taken the path since; it has a different inode and is left in place.
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

Result<PanelQuestion> read_panel_question(int conn, uid_t expected_uid) {
  const std::optional<uid_t> uid = peer_uid(conn);
  if (!uid || *uid != expected_uid) return Error{"a command line of another account"};
  std::string body;
  std::vector<UniqueFd> fds;
  // The body limit of 1 byte matches the one byte that ask_panel() sends, and the deadline bounds
  // how long a silent peer can hold up the caller.
  if (const int err = receive_frame(conn, deadline_in(kQuestionMs), 1, &body, &fds)) {
    return Error{"no question: " + os_error_text(err)};
  }
  if (body.size() != 1 || !fds.empty()) return Error{"a garbled question"};
  // Bits other than the two known ones are ignored.
  const auto bits = static_cast<std::uint8_t>(body[0]);
  return PanelQuestion{(bits & kDisconnectBit) != 0, (bits & kStatusBit) != 0};
}

void send_panel_answer(int conn, const PanelAnswer& answer) {
  // Small enough for the socket's buffer: never waits on the panel's loop.
  timeval tv{0, kQuestionMs * 1000};
  (void)::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)send_body(conn, encode_answer(answer));
}

std::vector<std::string> panel_sockets(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, the same as one without sockets.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      if (is_panel_socket_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(d);
  }
  // Gives a fixed order whatever readdir() returns. It is text order, not numeric: "panel-10.sock"
  // comes before "panel-9.sock".
  std::sort(names.begin(), names.end());
  for (std::string& name : names) name = dir + "/" + name;
  return names;
}

// `stale` becomes true only when the connection is refused, which means a socket file with no
// listener behind it; after a timeout or any later failure it stays false.
Result<PanelAnswer> ask_panel(const std::string& path, uid_t expected_uid,
                              const PanelQuestion& question, bool* stale, Deadline accept_by,
                              Deadline answer_by) {
  *stale = false;
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return Error{"Cannot open a socket: " + os_error_text(errno)};
  if (const int err = connect_by(sock.get(), path, accept_by)) {
    *stale = err == ECONNREFUSED;
    return Error{"Cannot connect to " + path + ": " + os_error_text(err)};
  }
  const std::optional<uid_t> uid = peer_uid(sock.get());
  if (!uid || *uid != expected_uid) return Error{path + " belongs to another user"};
  const char bits = static_cast<char>((question.disconnect ? kDisconnectBit : 0) |
                                      (question.status ? kStatusBit : 0));
  if (const int err = send_body(sock.get(), std::string_view(&bits, 1))) {
    return Error{"Cannot ask " + path + ": " + os_error_text(err)};
  }
  std::string body;
  std::vector<UniqueFd> fds;
  // Room for two texts at their limit, plus 16 bytes that cover the 4-byte exit status and the
  // fields' own overhead.
  if (const int err = receive_frame(sock.get(), answer_by, 2 * kMaxAnswerText + 16, &body, &fds)) {
    return Error{"No answer from " + path + ": " + os_error_text(err)};
  }
  Result<PanelAnswer> answer = decode_answer(body);
  if (!answer) return Error{path + ": " + answer.error()};
  return answer;
}

}  // namespace tarno
