#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/limits.h"
#include "base/unique_fd.h"

namespace tarno {

// Everything a keeper is started with.
struct KeeperSetup {
  UniqueFd stdout_pipe;  // read ends, shared with the panel's readers
  UniqueFd stderr_pipe;
  UniqueFd pidfd;  // of the core
  UniqueFd panel;  // end of end of a socket pair whose other end the panel holds
  pid_t pid = 0;
  std::string mode;
  std::int64_t started_ns = 0;
  // Where to listen for a take-over once the panel is gone; none: no take-over.
  std::optional<std::string> socket_dir;
  // The keeper started the core (it is its child): it reaps it and knows its
  // exit status, and it stays with the core when a panel takes it over.
  bool is_parent = false;
  // The core's arguments, handed over with it so its taker can start it again.
  std::vector<std::string> args;
  // This user's claim to a core (core_claim.h), when the panel passed it:
  // held while the core runs, so no panel starts a second one once this
  // core's panel is gone, handed to each taker, ended with the core.
  UniqueFd claim;
};

// The keeper's first word to the panel on their socket pair: it runs (one
// that is to start the core says so before it reads the command line). A
// panel that has given up on it after that says the other before it lets
// go: that keeper ends without reading or listening, with any core it
// started.
// A panel that just dies leaves the keeper keeping, whenever it dies.
inline constexpr char kKeeperReadyByte = 'R';
inline constexpr char kKeeperDismissByte = 'X';

// How long the last words of a core that ended while no panel ran wait for
// the next panel.
inline constexpr std::chrono::hours kLastWordsKept = limits::kLastWordsKept;

// Keeps a core's output read once its panel is gone, and hands the core to
// the next panel that asks.
//
// While the panel is there the keeper reads nothing: it waits for the
// panel's end of the socket pair to close and for the core to end. When the
// core ends it tells the panel (kCoreEndedByte and the wait status) and
// ends once the panel says it has that end (kEndTakenByte). A panel that
// goes without saying so (it died with its core, or before the end reached
// it) leaves the end with the keeper, as a core that ends later does.
//
// Once the panel is gone the keeper reads both pipes, keeps the latest
// lines (KeptLines) and listens under `socket_dir`; the first panel of this
// user to connect gets the pipes, the pidfd and the lines, and the keeper
// then serves that panel as it served the first (the connection is its new
// link): the core is never handed from one keeper to another. The
// socket is made again when it disappears. A core that ends while no panel
// is there leaves its exit status and its last lines with the keeper, for
// the next panel or for kLastWordsKept. Waits in poll() alone, so a quiet
// core costs nothing. Single-threaded; never throws.
void run_keeper(KeeperSetup setup) noexcept;

}  // namespace tarno
