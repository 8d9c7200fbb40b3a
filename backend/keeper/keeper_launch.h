#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "keeper/core_launch.h"
#include "keeper/keeper_args.h"

namespace tarno {

// How the panel keeps its cores: the keeper program, and where keepers
// listen for a take-over (none: no take-over, the output is still kept read).
struct KeeperSettings {
  std::string program;
  std::optional<std::string> socket_dir;
  // Where the keepers' own messages go (their standard error); none:
  // nowhere.
  std::optional<std::string> log_path;
};

// The keepers' log is emptied when a keeper starts and finds it larger.
inline constexpr long kMaxKeeperLogBytes = 256 * 1024;

// The keeper program: "tarno-gui-keeper" beside this program (a build tree),
// else in the library directory relative to it (an installed tree);
// nullopt when neither is there.
std::optional<std::string> find_keeper_program();

// The panel's link to the keeper of its core: its end of a socket pair. While
// this lives the keeper reads nothing; destroying it (or the panel's end in
// any way) lets the keeper read. Move-only.
class KeeperLink {
 public:
  KeeperLink() = default;
  explicit KeeperLink(UniqueFd end) : end_(std::move(end)) {}
  bool valid() const { return end_.valid(); }
  // Readable once the keeper has ended or reports the core's end.
  int fd() const { return end_.get(); }

  enum class Word { kNothingYet, kCoreEnded, kKeeperGone };
  // Without blocking: what the keeper has said. kCoreEnded sets
  // `wait_status` (nullopt when the keeper could not learn it) and answers
  // that the panel has the end.
  Word read_word(std::optional<int>* wait_status);
  // Tells the keeper that the panel has the core's end (best effort).
  void say_end_taken();

 private:
  UniqueFd end_;
};

// Starts a keeper for a running core: `stdout_fd`, `stderr_fd` (read ends of
// its pipes), `pidfd` and the claim `claim_fd` (none: -1) are duplicated
// into it at its start, so it holds them before the panel can die; the
// keeper runs in a session
// of its own with nothing else of ours. Returns without waiting for its word
// (whatever the inherited SIGCHLD disposition): a keeper slow to run keeps
// the core all the same once it runs, and its word is a stray byte on the
// link. The error names what failed.
Result<KeeperLink> start_keeper(const KeeperSettings& settings, int stdout_fd, int stderr_fd,
                                int pidfd, const KeeperArgs& args, int claim_fd = -1);

// A core started by a keeper, which is its parent: its pid, its output
// pipes, a pidfd, and the link to the keeper, which reports its end.
struct LaunchedCore {
  pid_t pid = 0;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
  UniqueFd pidfd;
  KeeperLink link;
};

// How a keeper's start of a core failed, which decides what the panel may
// do next.
enum class LaunchFailure {
  kNone,
  // The keeper started but could not start the core: `core_error` is set.
  kCore,
  // No keeper could be started: the panel may start the core itself.
  kNoKeeper,
  // The keeper did not say in time that it runs (or ended first): it was
  // given no command line, so no core of it can exist; another may be tried.
  kKeeperSlow,
  // The keeper had the command line and did not answer in time: dismissed,
  // it ends with any core it started. Not to be followed by a start of the
  // panel's own, which could run beside that core for a moment.
  kKeeperSilent,
};

// A keeper's first word: it runs and waits for the command line.
inline constexpr int kKeeperReadyMs = 5000;

// Starts a keeper and, once it has said within `ready_ms` that it runs,
// sends it the core `launch` describes (in a session of its own, NO_COLOR=1,
// standard input on /dev/null), then waits, within a bound, for its answer.
// A keeper slower than `ready_ms` gets no command line: its panel's end
// closes and it ends without starting anything. `failure` says what failed
// (kCore: `core_error` holds the system's error number and the error text is
// its text). The claim `claim_fd` (none: -1) goes with the command line, so
// a keeper given up before that never holds it.
Result<LaunchedCore> launch_core_in_keeper(const KeeperSettings& settings, const CoreLaunch& launch,
                                           const KeeperArgs& args, LaunchFailure* failure,
                                           int* core_error, int ready_ms = kKeeperReadyMs,
                                           int claim_fd = -1);

// start_keeper() without the link around the panel's end of the pair.
Result<UniqueFd> spawn_keeper(const KeeperSettings& settings, int stdout_fd, int stderr_fd,
                              int pidfd, const KeeperArgs& args, int claim_fd = -1);

}  // namespace tarno
