#include "keeper/keeper.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "base/boot_clock.h"
#include "keeper/core_exit.h"
#include "keeper/kept_lines.h"
#include "keeper/kept_stream.h"
#include "keeper/socket_dir.h"
#include "keeper/takeover.h"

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
  bool at_end = false;
};

class Keeper {
 public:
  explicit Keeper(KeeperSetup setup)
      : setup_(std::move(setup)),
        out_(std::move(setup_.stdout_pipe), OutputStream::kStdout),
        err_(std::move(setup_.stderr_pipe), OutputStream::kStderr),
        store_(make_keeper_store()) {}

  void run() {
    // The panel learns that this keeper runs. A panel already gone is found
    // below like one that goes later.
    const char ready = kKeeperReadyByte;
    (void)::send(setup_.panel.get(), &ready, 1, MSG_NOSIGNAL);
    while (!finished()) {
      std::vector<pollfd> fds;
      if (setup_.panel.valid()) fds.push_back({setup_.panel.get(), POLLIN, 0});
      if (!core_ended_) fds.push_back({setup_.pidfd.get(), POLLIN, 0});
      for (Pipe* pipe : {&out_, &err_}) {
        // While the panel reads, only the loss of the writers (POLLHUP,
        // reported without being asked for) matters.
        if (!pipe->at_end) {
          fds.push_back({pipe->fd.get(), static_cast<short>(panel_gone() ? POLLIN : 0), 0});
        }
      }
      const bool accepting = listener_ && Clock::now() >= accept_again_at_;
      if (accepting) fds.push_back({listener_->fd(), POLLIN, 0});
      const int n = ::poll(fds.data(), fds.size(), timeout_ms());
      if (n < 0) {
        if (errno == EINTR) continue;
        std::perror("tarno-gui-keeper: poll");
        return;
      }
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == setup_.panel.get()) {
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
    if (!core_ended_ || !out_.at_end || !err_.at_end) return false;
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

  bool core_has_exited() const {
    pollfd p{setup_.pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  void check_panel() {
    char byte;
    const ssize_t n = ::recv(setup_.panel.get(), &byte, 1, MSG_DONTWAIT);
    if (n > 0) {
      if (byte == kKeeperDismissByte) dismissed_ = true;
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // End of stream, or the socket failed: either way no panel is there.
    setup_.panel.reset();
    // A panel that dismissed this keeper reported its start failed and
    // reads the core itself (or has it kept by another keeper): this one
    // reads nothing and listens nowhere.
    if (dismissed_) {
      quit_ = true;
      return;
    }
    // A panel that lets go of a core that has ended has stopped it and reads
    // its last output itself; nobody waits for the keeper's copy.
    if (core_has_exited()) {
      quit_ = true;
      return;
    }
    next_socket_check_ = Clock::now() + kSocketCheck;
    listen();
  }

  void listen() {
    if (!setup_.socket_dir) return;
    if (Result<void> ready = prepare_private_dir(*setup_.socket_dir); !ready) {
      say_once("no take-over: " + ready.error());
      return;
    }
    Result<TakeoverListener> listener = TakeoverListener::open(*setup_.socket_dir, setup_.pid);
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
    if (!panel_gone()) return;
    last_words_until_ = Clock::now() + kLastWordsKept;
    end_.emplace();
    end_->unix_seconds = static_cast<std::int64_t>(std::time(nullptr));
    exit_status_tries_ = kExitStatusTries;
    read_exit_status();
  }

  void read_exit_status() {
    if (!end_) return;
    end_->wait_status = ended_wait_status(setup_.pidfd.get(), setup_.pid);
    exit_status_tries_ = end_->wait_status ? 0 : exit_status_tries_ - 1;
    next_exit_status_try_ = Clock::now() + kExitStatusTry;
  }

  void service(Pipe& pipe, short revents) {
    if (!panel_gone()) {
      if (revents & (POLLHUP | POLLERR | POLLNVAL)) pipe.at_end = true;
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
    std::vector<int> fds;
    if (core_ended_) {
      offer.ended = end_.value_or(CoreEnd{});
    } else {
      fds = {out_.fd.get(), err_.fd.get(), setup_.pidfd.get()};
    }
    return serve_takeover(conn.get(), ::geteuid(), offer, store_.lines(), fds) == HandOver::kTaken;
  }

  KeeperSetup setup_;
  Pipe out_;
  Pipe err_;
  KeptLines store_;
  std::vector<std::string> lines_;
  std::optional<TakeoverListener> listener_;
  bool dismissed_ = false;
  bool core_ended_ = false;
  bool quit_ = false;
  std::optional<CoreEnd> end_;
  Clock::time_point last_words_until_;
  Clock::time_point next_socket_check_;
  Clock::time_point accept_again_at_;
  milliseconds accept_pause_{0};
  int exit_status_tries_ = 0;
  Clock::time_point next_exit_status_try_;
  std::string last_said_;
};

}  // namespace

void run_keeper(KeeperSetup setup) { Keeper(std::move(setup)).run(); }

}  // namespace tarno
