#include "keeper/keeper.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <utility>
#include <vector>

#include "base/boot_clock.h"
#include "base/boot_timer.h"
#include "keeper/core_claim.h"
#include "keeper/core_exit.h"
#include "keeper/core_launch.h"
#include "keeper/kept_lines.h"
#include "keeper/kept_stream.h"
#include "keeper/socket_dir.h"
#include "keeper/takeover.h"
#include "text/os_error.h"

namespace tarno {
namespace {

using Clock = BootClock;  // the last words' hours go on during a suspend
using std::chrono::milliseconds;

constexpr size_t kReadBytes = 8192;
// How often the socket is looked for: a runtime directory removed and made
// again (a new login) loses it.
constexpr milliseconds kSocketCheck{2000};
// accept() failing again and again (out of descriptors): waits that double.
constexpr milliseconds kFirstAcceptPause{100};
constexpr milliseconds kLongestAcceptPause{5000};
// A core that ended has its exit recorded once its parent reaps it.
constexpr milliseconds kExitStatusTry{100};
constexpr int kExitStatusTries = 30;

// One output pipe of the core.
struct Pipe {
  Pipe(UniqueFd fd, OutputStream stream) : fd(std::move(fd)), kept(stream) {}
  UniqueFd fd;  // kept open to the end, so a taker gets it even at end of file
  KeptStream kept;
  // The writers are gone (seen while a panel reads; what is left in the
  // pipe is still read should the panel go).
  bool hung_up = false;
  bool at_end = false;  // read to its end
};

class Keeper {
 public:
  explicit Keeper(KeeperSetup setup)
      : setup_(std::move(setup)),
        out_(std::move(setup_.stdout_pipe), OutputStream::kStdout),
        err_(std::move(setup_.stderr_pipe), OutputStream::kStderr),
        store_(make_keeper_store()) {}

  void run() {
    // The panel learns that this keeper runs (one that started the core has
    // said so before it had the command line). A panel already gone is
    // found below like one that goes later.
    if (!setup_.is_parent) {
      const char ready = kKeeperReadyByte;
      (void)::send(setup_.panel.get(), &ready, 1, MSG_NOSIGNAL);
    }
    while (!finished()) {
      std::vector<pollfd> fds;
      if (setup_.panel.valid()) fds.push_back({setup_.panel.get(), POLLIN, 0});
      if (!core_ended_) fds.push_back({setup_.pidfd.get(), POLLIN, 0});
      for (Pipe* pipe : {&out_, &err_}) {
        // While the panel reads, only the loss of the writers (POLLHUP,
        // reported without being asked for) matters.
        if (pipe->at_end || (!panel_gone() && pipe->hung_up)) continue;
        fds.push_back({pipe->fd.get(), static_cast<short>(panel_gone() ? POLLIN : 0), 0});
      }
      const bool accepting = listener_ && Clock::now() >= accept_again_at_;
      if (accepting) fds.push_back({listener_->fd(), POLLIN, 0});
      if (keeping_last_words() && last_words_timer_.valid()) {
        fds.push_back({last_words_timer_.fd(), POLLIN, 0});
      }
      const int n = ::poll(fds.data(), fds.size(), timeout_ms());
      if (n < 0) {
        if (errno == EINTR) continue;
        std::perror("tarno-gui-keeper: poll");
        return;
      }
      const int panel_fd = setup_.panel.get();
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == panel_fd && panel_fd >= 0) {
          check_panel();
          if (quit_) return;
        } else if (p.fd == setup_.pidfd.get()) {
          core_has_ended();
        } else if (p.fd == out_.fd.get()) {
          service(out_, p.revents);
        } else if (p.fd == err_.fd.get()) {
          service(err_, p.revents);
        } else if (listener_ && p.fd == listener_->fd()) {
          if (accept_takeover()) return;
        } else if (p.fd == last_words_timer_.fd()) {
          last_words_timer_.clear();  // their time has come: finished() sees it
        }
      }
      on_time();
    }
  }

 private:
  bool panel_gone() const { return !setup_.panel.valid(); }
  // The core ended while no panel ran: what it last said waits for a panel.
  bool keeping_last_words() const {
    return core_ended_ && panel_gone() && setup_.socket_dir.has_value();
  }
  bool finished() const {
    if (quit_) return true;
    if (!core_ended_) return false;
    // A panel that is there reads the pipes; the keeper waits for its word
    // that it has the end.
    if (!panel_gone()) return end_taken_;
    if (!out_.at_end || !err_.at_end) return false;
    return !keeping_last_words() || Clock::now() >= last_words_until_;
  }

  int timeout_ms() const {
    std::optional<Clock::time_point> next;
    const auto sooner = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    if (panel_gone() && setup_.socket_dir) sooner(next_socket_check_);
    if (listener_ && accept_again_at_ > Clock::now()) sooner(accept_again_at_);
    if (exit_status_tries_ > 0) sooner(next_exit_status_try_);
    if (keeping_last_words()) sooner(last_words_until_);
    if (!next) return -1;
    const auto left = std::chrono::ceil<milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  void on_time() {
    const auto now = Clock::now();
    if (panel_gone() && setup_.socket_dir && now >= next_socket_check_) {
      next_socket_check_ = now + kSocketCheck;
      if (!listener_ || listener_->path_gone()) listen();
    }
    if (exit_status_tries_ > 0 && now >= next_exit_status_try_) read_exit_status();
  }

  void check_panel() {
    char bytes[16];
    const ssize_t n = ::recv(setup_.panel.get(), bytes, sizeof bytes, MSG_DONTWAIT);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] == kKeeperDismissByte) dismissed_ = true;
        if (bytes[i] == kEndTakenByte) end_taken_ = true;
      }
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // End of stream, or the socket failed: either way no panel is there.
    setup_.panel.reset();
    // A panel that dismissed this keeper gave up on it and reported its
    // start failed: this one reads nothing and listens nowhere, and a core
    // it started for that panel goes with it.
    if (dismissed_) {
      if (setup_.is_parent && !core_ended_) {
        (void)pidfd_signal(SIGKILL);
        int status = 0;
        while (::waitpid(setup_.pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      quit_ = true;
      return;
    }
    // The panel has the core's end (and read its last output itself).
    if (end_taken_) {
      quit_ = true;
      return;
    }
    // A core that ended before its end reached the panel: its last words
    // wait here for the next panel.
    if (core_ended_) keep_last_words();
    next_socket_check_ = Clock::now() + kSocketCheck;
    listen();
  }

  // Their time ends by the clock that counts a suspend: poll()'s timeout
  // alone would stop with the machine and keep them past it.
  void keep_last_words() {
    last_words_until_ = Clock::now() + kLastWordsKept;
    int err = last_words_timer_.valid() ? 0 : last_words_timer_.open();
    if (err == 0) err = last_words_timer_.ring_at(last_words_until_);
    if (err != 0) say_once("no boot-time timer for the last words: " + os_error_text(err));
  }

  int pidfd_signal(int signal) const {
    return static_cast<int>(
        ::syscall(SYS_pidfd_send_signal, setup_.pidfd.get(), signal, nullptr, 0));
  }

  void listen() {
    if (!setup_.socket_dir) return;
    if (Result<void> ready = prepare_private_dir(*setup_.socket_dir); !ready) {
      say_once("no take-over: " + ready.error());
      return;
    }
    Result<TakeoverListener> listener =
        TakeoverListener::open(*setup_.socket_dir, setup_.pid, ::getpid());
    if (!listener) {
      say_once("no take-over: " + listener.error());
      return;
    }
    listener_ = std::move(listener.value());
    accept_again_at_ = {};
    accept_pause_ = milliseconds{0};
  }

  void say_once(const std::string& text) {
    if (text == last_said_) return;
    last_said_ = text;
    std::fprintf(stderr, "tarno-gui-keeper: %s\n", text.c_str());
  }

  void core_has_ended() {
    core_ended_ = true;
    // No core runs any more: another may start, from any panel.
    end_claim(setup_.claim);
    end_.emplace();
    end_->unix_seconds = static_cast<std::int64_t>(std::time(nullptr));
    if (setup_.is_parent) {
      // Our child: reaped here, so its status is known on every kernel.
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(setup_.pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (r == setup_.pid) end_->wait_status = status;
    } else {
      exit_status_tries_ = kExitStatusTries;
      read_exit_status();
    }
    if (panel_gone()) {
      keep_last_words();
    } else {
      tell_panel_of_end();
    }
  }

  // The end word with the wait status; a panel that cannot hear it (gone,
  // or its socket full) is found gone by check_panel().
  void tell_panel_of_end() {
    char word[1 + sizeof(std::int32_t)];
    word[0] = kCoreEndedByte;
    const std::int32_t status = end_ && end_->wait_status ? *end_->wait_status : kUnknownWaitStatus;
    std::memcpy(word + 1, &status, sizeof status);
    (void)::send(setup_.panel.get(), word, sizeof word, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void read_exit_status() {
    if (!end_) return;
    end_->wait_status = ended_wait_status(setup_.pidfd.get(), setup_.pid);
    exit_status_tries_ = end_->wait_status ? 0 : exit_status_tries_ - 1;
    next_exit_status_try_ = Clock::now() + kExitStatusTry;
  }

  void service(Pipe& pipe, short revents) {
    if (!panel_gone()) {
      if (revents & (POLLHUP | POLLERR | POLLNVAL)) pipe.hung_up = true;
      return;
    }
    std::array<char, kReadBytes> buffer;
    ssize_t n;
    do {
      n = ::read(pipe.fd.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return;
    if (n > 0) {
      pipe.kept.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), lines_);
    } else {
      // End of file, or an error that would only repeat.
      pipe.kept.finish(lines_);
      pipe.at_end = true;
    }
    store_.add_all(lines_);
  }

  // True when a panel has taken the core (or its last words).
  bool accept_takeover() {
    UniqueFd conn(::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      const int err = errno;
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED) return false;
      // Out of descriptors or memory: the next try waits, longer each time.
      accept_pause_ = std::clamp(accept_pause_ * 2, kFirstAcceptPause, kLongestAcceptPause);
      accept_again_at_ = Clock::now() + accept_pause_;
      return false;
    }
    accept_pause_ = milliseconds{0};
    CoreOffer offer;
    offer.pid = setup_.pid;
    offer.mode = setup_.mode;
    offer.started_ns = setup_.started_ns;
    offer.stdout_tail = out_.kept.tail();
    offer.stderr_tail = err_.kept.tail();
    offer.args = setup_.args;
    std::vector<int> fds;
    if (core_ended_) {
      offer.ended = end_.value_or(CoreEnd{});
    } else {
      fds = {out_.fd.get(), err_.fd.get(), setup_.pidfd.get()};
      // The core's output never waits for a second keeper to be started and
      // confirmed: this one stays, whether or not it is the core's parent.
      // The taker holds the claim too; this keeper keeps its copy.
      if (setup_.claim.valid()) fds.push_back(setup_.claim.get());
      offer.keeper_stays = true;
    }
    if (serve_takeover(conn.get(), ::geteuid(), offer, store_.lines(), fds) != HandOver::kTaken) {
      return false;
    }
    if (core_ended_) return true;
    // The taker is this keeper's panel now: it reads the pipes from where
    // the handed lines end, and hears of the core's end from here.
    setup_.panel = std::move(conn);
    listener_.reset();
    store_ = make_keeper_store();
    lines_.clear();
    out_.kept = KeptStream(OutputStream::kStdout);
    err_.kept = KeptStream(OutputStream::kStderr);
    return false;
  }

  KeeperSetup setup_;
  Pipe out_;
  Pipe err_;
  KeptLines store_;
  std::vector<std::string> lines_;
  std::optional<TakeoverListener> listener_;
  bool dismissed_ = false;
  bool end_taken_ = false;
  bool core_ended_ = false;
  bool quit_ = false;
  std::optional<CoreEnd> end_;
  Clock::time_point last_words_until_;
  BootTimer last_words_timer_;
  Clock::time_point next_socket_check_;
  Clock::time_point accept_again_at_;
  milliseconds accept_pause_{0};
  int exit_status_tries_ = 0;
  Clock::time_point next_exit_status_try_;
  std::string last_said_;
};

}  // namespace

void run_keeper(KeeperSetup setup) noexcept {
  // Nothing in the keeper throws by design; should memory run out all the
  // same, it says so and ends rather than aborting.
  try {
    Keeper(std::move(setup)).run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarno-gui-keeper: %s\n", e.what());
  }
}

}  // namespace tarno
