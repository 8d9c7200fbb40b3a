#include "keys/generate_key.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "locator/tarno_bin.h"
#include "process/child_process.h"
#include "process/stop_failure.h"
#include "text/nul_character.h"
#include "text/os_error.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace tarno {
namespace {

using Clock = std::chrono::steady_clock;

// How often to look for the exit while the process runs.
constexpr std::chrono::milliseconds kExitCheckInterval{10};

// Kills and reaps the process on every way out that has not reaped it. One
// that may not be signalled is not waited for: that wait would never end.
class ReapOnExit {
 public:
  explicit ReapOnExit(ChildProcess& child) : child_(child) {}
  ReapOnExit(const ReapOnExit&) = delete;
  ReapOnExit& operator=(const ReapOnExit&) = delete;
  ~ReapOnExit() {
    if (child_.reaped()) return;
    if (child_.kill() == 0) child_.wait();
  }

 private:
  ChildProcess& child_;
};

// One captured stream; `sink` is null for one that is drained and dropped.
struct Stream {
  UniqueFd fd;
  std::string* sink;
};

// Reads what is ready on `s`; closes it at its end. Returns 0 or an errno.
int drain(Stream& s) {
  char buf[16 * 1024];
  ssize_t n;
  do {
    n = read(s.fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN ? 0 : errno;
  if (n == 0) {
    s.fd.reset();
  } else if (s.sink) {
    s.sink->append(buf, n);
  }
  return 0;
}

std::string describe(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 != 0) return std::to_string(ms) + " milliseconds";
  const auto s = ms / 1000;
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

int poll_timeout_ms(Clock::time_point now, Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

Result<std::string> run_keygen(const std::string& program, const KeygenLimits& limits) {
  const auto failure = [&](const std::string& why) {
    return Error{"Failed to run " + program + ": " + why};
  };
  const std::vector<std::string> args = {"keygen"};
  const SpawnOptions options{
      .extra_env = {}, .null_stdin = true, .pipe_stdout = true, .pipe_stderr = true};
  if (const auto with_nul = find_nul_character(program, args, options)) {
    return failure(nul_character_text(*with_nul));
  }
  ChildProcess child;
  if (int err = ChildProcess::spawn(program, args, options, &child)) {
    return failure(os_error_text(err));
  }
  ReapOnExit reap(child);

  std::string out;
  Stream streams[] = {{child.take_stdout(), &out}, {child.take_stderr(), nullptr}};
  const auto deadline = Clock::now() + limits.time_limit;
  std::optional<Clock::time_point> grace_end;  // set once the process has exited

  for (;;) {
    const auto now = Clock::now();
    if (!grace_end && child.try_reap()) grace_end = now + limits.exit_grace;
    const bool open = streams[0].fd.valid() || streams[1].fd.valid();
    // Output left in the pipes after the exit is still read, but a child
    // that inherited them does not get to hold this call up.
    if (grace_end && (!open || now >= *grace_end)) break;
    // The limit is for the process; once it has exited only the grace applies.
    if (!grace_end && now >= deadline) {
      // A process that refuses the signal is named rather than waited for.
      if (const int err = child.kill(); err != 0 && err != ESRCH) {
        return Error{stop_failure_text(child.pid(), err)};
      }
      return failure("timed out after " + describe(limits.time_limit));
    }

    const auto until = grace_end ? *grace_end : std::min(deadline, now + kExitCheckInterval);
    pollfd fds[2];
    nfds_t count = 0;
    Stream* polled[2];
    for (Stream& s : streams) {
      if (!s.fd.valid()) continue;
      fds[count] = {s.fd.get(), POLLIN, 0};
      polled[count++] = &s;
    }
    const int ready = poll(fds, count, poll_timeout_ms(now, until));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return failure(os_error_text(errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (int err = drain(*polled[i])) return failure(os_error_text(err));
    }
  }
  return std::string(trim_white_space(decode_utf8_lossy(out)));
}

Result<std::string> generate_key() { return run_keygen(tarno_bin()); }

}  // namespace tarno
