#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "keeper/unix_socket.h"

namespace tarno {

// A running panel's own socket, "<dir>/panel-<pid>.sock" beside its
// keepers' (the same private folder): the command line asks a panel there
// when no session bus finds it. Only a peer of this user is answered.

// What the command line asks; both may be asked at once (the stop first).
struct PanelQuestion {
  bool disconnect = false;
  bool status = false;
};

// What the command line prints and exits with.
struct PanelAnswer {
  int exit_status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// How long a panel may take to answer a question: a Disconnect waits for
// the stop (its grace and the SIGKILL after it).
inline constexpr int kPanelAnswerMs = 30'000;
// How long the command line waits for each panel to accept.
inline constexpr int kPanelAcceptMs = 500;

// The listening socket, removed again when this goes unless another socket
// has taken its name meanwhile. Move-only.
class PanelListener {
 public:
  static Result<PanelListener> open(const std::string& dir, pid_t pid);

  PanelListener(PanelListener&&) = default;
  PanelListener& operator=(PanelListener&&) = delete;
  ~PanelListener();

  int fd() const { return sock_.get(); }
  const std::string& path() const { return path_; }

 private:
  PanelListener(UniqueFd sock, std::string path, dev_t dev, ino_t ino)
      : sock_(std::move(sock)), path_(std::move(path)), dev_(dev), ino_(ino) {}

  UniqueFd sock_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The panel's side, for one connection the listener accepted: the question
// of a peer of user `expected_uid`, read within a short bound.
Result<PanelQuestion> read_panel_question(int conn, uid_t expected_uid);
// Sends the answer (best effort: a command line gone is no fault).
void send_panel_answer(int conn, const PanelAnswer& answer);

// The panels' sockets in `dir`, in name order.
std::vector<std::string> panel_sockets(const std::string& dir);

// The command line's side: asks the panel at `path`, accepted by
// `accept_by` and answered by `answer_by`; refuses a panel of another user.
// `stale` is set when nobody listens there any more.
Result<PanelAnswer> ask_panel(const std::string& path, uid_t expected_uid,
                              const PanelQuestion& question, bool* stale, Deadline accept_by,
                              Deadline answer_by);

}  // namespace tarno
