#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"
#include "keeper/core_offer.h"

namespace tarno {

// How long either side of a take-over waits for the other.
inline constexpr int kTakeoverTimeoutMs = 5000;

// The keeper's end: a listening socket "<dir>/keeper-<pid>.sock", bound under
// a temporary name and moved into place once it listens, so a socket under
// its real name that refuses connections is one whose keeper is gone.
// Removed again when this is destroyed. Move-only.
class TakeoverListener {
 public:
  static Result<TakeoverListener> open(const std::string& dir, pid_t core_pid);

  TakeoverListener(TakeoverListener&&) = default;
  TakeoverListener& operator=(TakeoverListener&& other) noexcept;
  ~TakeoverListener();

  int fd() const { return sock_.get(); }
  const std::string& path() const { return path_; }

 private:
  TakeoverListener(UniqueFd sock, std::string path)
      : sock_(std::move(sock)), path_(std::move(path)) {}
  void remove();

  UniqueFd sock_;
  std::string path_;
};

enum class HandOver {
  kTaken,    // the panel has the core now
  kRefused,  // the peer is another user
  kFailed,   // the panel went away or did not confirm
};

// Serves one accepted connection: refuses a peer whose user id is not
// `expected_uid`, else sends `offer` with `fds` (standard output, standard
// error, pidfd) and waits for the panel's confirmation.
HandOver serve_takeover(int conn, uid_t expected_uid, const CoreOffer& offer,
                        std::span<const int> fds, int timeout_ms = kTakeoverTimeoutMs);

// What the panel gets: the offer and the core's descriptors.
struct TakenCore {
  CoreOffer offer;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
  UniqueFd pidfd;
};

// The panel's end, for one socket: connects, refuses a keeper of another
// user, takes the offer, checks that the descriptors are two pipes and a
// pidfd of the offered pid, and confirms. `stale` is set when nobody
// listens on the socket any more.
Result<TakenCore> take_over_from(const std::string& socket_path, uid_t expected_uid, bool* stale,
                                 int timeout_ms = kTakeoverTimeoutMs);

// Tries the keepers' sockets in `dir` until one hands its core over; removes
// the sockets of keepers that are gone. `warn` hears why a socket was
// passed over (one text each). nullopt when no keeper handed one over.
std::optional<TakenCore> take_over_kept_core(const std::string& dir, uid_t expected_uid,
                                             const std::function<void(const std::string&)>& warn,
                                             int timeout_ms = kTakeoverTimeoutMs);

}  // namespace tarno
