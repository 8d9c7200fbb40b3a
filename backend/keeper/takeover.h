#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "keeper/core_offer.h"
#include "keeper/unix_socket.h"

namespace tarno {

// How long either side of a take-over waits for the other once the offer
// has come: for the lines, and for the panel's confirmation.
inline constexpr int kTakeoverTimeoutMs = 5000;
// The lines come each within that bound, all of them within this many times
// it.
inline constexpr int kLinesTimeoutFactor = 6;
// The panel confirms once it has started a keeper of its own, which may wait
// for a busy main loop; a panel that dies meanwhile is noticed at once.
inline constexpr int kConfirmTimeoutMs = 30000;
// How long a panel waits for one keeper to accept and make its offer, and
// for all of them together; a keeper that does not answer by then is left
// alone and asked again later.
inline constexpr int kKeeperAnswerMs = 500;
inline constexpr int kKeeperSearchMs = 1000;

// The keeper's end: a listening socket "<dir>/keeper-<core pid>-<keeper
// pid>.sock", bound under
// a temporary name and moved into place once it listens, so a socket under
// its real name that refuses connections is one whose keeper is gone.
// Removed again when this is destroyed, unless another socket has taken
// its name meanwhile. Move-only.
class TakeoverListener {
 public:
  static Result<TakeoverListener> open(const std::string& dir, pid_t core_pid, pid_t keeper_pid);

  TakeoverListener(TakeoverListener&&) = default;
  TakeoverListener& operator=(TakeoverListener&& other) noexcept;
  ~TakeoverListener();

  int fd() const { return sock_.get(); }
  const std::string& path() const { return path_; }
  // Whether the path still names this socket (not removed, not replaced).
  bool in_place() const;
  // Whether nothing is at the path any more (its directory removed, say);
  // a socket another keeper put there is not this one's to replace.
  bool path_gone() const;

 private:
  TakeoverListener(UniqueFd sock, std::string path, dev_t dev, ino_t ino)
      : sock_(std::move(sock)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  void remove();

  UniqueFd sock_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

enum class HandOver {
  kTaken,    // the panel has the core now
  kRefused,  // the peer is another user
  kFailed,   // the panel went away or did not confirm
};

// Serves one accepted connection: refuses a peer whose user id is not
// `expected_uid`, else sends `offer` with `fds` (standard output, standard
// error, pidfd and the claim when held; none for a core that has ended), then `lines` one frame
// each straight from where they are kept, and waits for the panel's confirmation, which comes once
// the panel holds the core and a keeper of its own.
HandOver serve_takeover(int conn, uid_t expected_uid, const CoreOffer& offer,
                        const std::deque<std::string>& lines, std::span<const int> fds,
                        int timeout_ms = kTakeoverTimeoutMs, int confirm_ms = kConfirmTimeoutMs);

// What the panel gets: the offer, its lines and the core's descriptors (none
// when the core has ended), and the link to the keeper, which holds on to
// the core until confirm_takeover().
struct TakenCore {
  CoreOffer offer;
  std::vector<std::string> lines;  // oldest first
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
  UniqueFd pidfd;
  // A copy of this user's claim (core_claim.h), when the keeper held one.
  UniqueFd claim;
  UniqueFd link;
};

// The second step: the panel holds the core: the keeper reads no more and
// serves this panel, `taken.link` staying as the panel's link to it (last
// words: the keeper lets go and ends). Until then it goes on keeping the
// core, so a panel that dies halfway loses nothing.
Result<void> confirm_takeover(TakenCore& taken);

// The panel's end, for one socket: connects and takes the offer before
// `answer_by` (a keeper that is slower is not waited for), refuses a keeper
// of another user, takes the lines within `timeout_ms`, and checks that the
// descriptors are two pipes and a pidfd of the offered pid. `stale` is set
// when nobody listens on the socket any more.
Result<TakenCore> take_over_from(const std::string& socket_path, uid_t expected_uid, bool* stale,
                                 Deadline answer_by, int timeout_ms = kTakeoverTimeoutMs);
Result<TakenCore> take_over_from(const std::string& socket_path, uid_t expected_uid, bool* stale,
                                 int timeout_ms = kTakeoverTimeoutMs);

// Only the first step, for a question about the core: the offer, without
// taking the core (the keeper goes on keeping it).
Result<CoreOffer> peek_offer(const std::string& socket_path, uid_t expected_uid, bool* stale,
                             Deadline answer_by);

// A keeper's socket in the directory, and the core it names.
struct KeeperSocket {
  std::string path;
  pid_t pid = 0;
};
// The keepers' sockets in `dir`, in name order.
std::vector<KeeperSocket> keeper_sockets(const std::string& dir);
// Whether the core a socket names is alive (a keeper that does not answer
// may still hold it).
bool socket_names_live_core(const KeeperSocket& socket);

// A live core of this user whose keeper did not hand it over.
struct UnheldCore {
  pid_t pid = 0;
  std::string why;
};

struct TakeoverScan {
  std::optional<TakenCore> taken;
  // When no live core was taken (last words may have been).
  std::vector<UnheldCore> unheld;
};

// Tries the keepers' sockets in `dir` (those naming a live core first) until
// one hands its core over, within
// `search_ms` in all and `answer_ms` for each keeper; removes the sockets of
// keepers that are gone; a keeper that does not answer is left alone (it
// may be a live one). `warn` hears why a socket was passed over (one text
// each). Never blocks longer than that, whatever the keepers do.
TakeoverScan take_over_kept_core(const std::string& dir, uid_t expected_uid,
                                 const std::function<void(const std::string&)>& warn,
                                 int search_ms = kKeeperSearchMs, int answer_ms = kKeeperAnswerMs);

}  // namespace tarno
