#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "keeper/keeper_args.h"

namespace tarno {

// How the panel keeps its cores: the keeper program, and where keepers
// listen for a take-over (none: no take-over, the output is still kept read).
struct KeeperSettings {
  std::string program;
  std::optional<std::string> socket_dir;
};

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
  // Readable once the keeper has ended (it says nothing after starting).
  int fd() const { return end_.get(); }

 private:
  UniqueFd end_;
};

// Starts a keeper for a core: `stdout_fd`, `stderr_fd` (read ends of its
// pipes) and `pidfd` are duplicated into it; the keeper runs in a session of
// its own with nothing else of ours, and this returns once the keeper has
// said that it runs (whatever the inherited SIGCHLD disposition); one that
// does not say so in time is dismissed. The error names what failed.
Result<KeeperLink> start_keeper(const KeeperSettings& settings, int stdout_fd, int stderr_fd,
                                int pidfd, const KeeperArgs& args);

// The first half of start_keeper(): the keeper runs (or fails), and the
// panel's end of the pair is returned without waiting for its word.
Result<UniqueFd> spawn_keeper(const KeeperSettings& settings, int stdout_fd, int stderr_fd,
                              int pidfd, const KeeperArgs& args);

}  // namespace tarno
