#include "keeper/keeper.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "keeper/kept_lines.h"
#include "keeper/kept_stream.h"
#include "keeper/takeover.h"

namespace tarno {
namespace {

constexpr size_t kReadBytes = 8192;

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
      if (listener_) fds.push_back({listener_->fd(), POLLIN, 0});
      const int n = ::poll(fds.data(), fds.size(), -1);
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
    }
  }

 private:
  bool panel_gone() const { return !setup_.panel.valid(); }
  bool finished() const { return quit_ || (core_ended_ && out_.at_end && err_.at_end); }

  bool core_has_exited() const {
    pollfd p{setup_.pidfd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  void check_panel() {
    char byte;
    const ssize_t n = ::recv(setup_.panel.get(), &byte, 1, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;
    // End of stream, or the socket failed: either way no panel is there.
    setup_.panel.reset();
    // A panel that lets go of a core that has ended has stopped it and reads
    // its last output itself; nobody waits for the keeper's copy.
    if (core_has_exited()) {
      quit_ = true;
      return;
    }
    listen();
  }

  void listen() {
    if (core_ended_ || !setup_.socket_dir) return;
    Result<TakeoverListener> listener = TakeoverListener::open(*setup_.socket_dir, setup_.pid);
    if (!listener) {
      std::fprintf(stderr, "tarno-gui-keeper: no take-over: %s\n", listener.error().c_str());
      return;
    }
    listener_ = std::move(listener.value());
  }

  void core_has_ended() {
    core_ended_ = true;
    // A core that has ended is nothing to take over.
    listener_.reset();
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

  // True when a panel has taken the core.
  bool accept_takeover() {
    UniqueFd conn(::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return false;
    CoreOffer offer;
    offer.pid = setup_.pid;
    offer.mode = setup_.mode;
    offer.started_ns = setup_.started_ns;
    offer.stdout_tail = out_.kept.tail();
    offer.stderr_tail = err_.kept.tail();
    offer.lines.assign(store_.lines().begin(), store_.lines().end());
    const std::array<int, 3> fds = {out_.fd.get(), err_.fd.get(), setup_.pidfd.get()};
    return serve_takeover(conn.get(), ::geteuid(), offer, fds) == HandOver::kTaken;
  }

  KeeperSetup setup_;
  Pipe out_;
  Pipe err_;
  KeptLines store_;
  std::vector<std::string> lines_;
  std::optional<TakeoverListener> listener_;
  bool core_ended_ = false;
  bool quit_ = false;
};

}  // namespace

void run_keeper(KeeperSetup setup) { Keeper(std::move(setup)).run(); }

}  // namespace tarno
