/*
 * Runs both ends of the panel socket in one process: ask_panel() puts a question to a
 * PanelListener's path, and the other end accepts the connection, reads the question and may send
 * an answer. One end needs a thread of its own, because the asker waits while the panel side
 * works. The tests cover the full exchange, the removal of the socket with its listener, and the
 * refusals: a socket without a listener and a question from the wrong user.
 */
#include "keeper/panel_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_deadline.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

using testing::TempDir;

// Upper bound for a wait, so that a missing peer fails the test instead of hanging it.
constexpr int kAnswerMs = 10'000;

// What the command line asks reaches the panel as asked, and the panel's
// answer (exit status, both outputs) comes back whole; the socket goes with
// its listener.
TEST(PanelSocket, QuestionsAndAnswersArriveWhole) {
  TempDir dir;
  // The cases set each flag alone and then both, and fill either the output or the error text, so
  // fields swapped on the way would show.
  const struct {
    PanelQuestion question;
    PanelAnswer answer;
  } cases[] = {
      {{false, true}, {0, "{\"running\":true}\n", ""}},
      {{true, false}, {1, "", "Disconnect failed: no\n"}},
      {{true, true}, {0, "{\"running\":false}\n", ""}},
  };
  std::string path;
  {
    Result<PanelListener> listener = PanelListener::open(dir.path().string(), 4242);
    ASSERT_TRUE(listener) << listener.error();
    path = listener.value().path();
    EXPECT_EQ(panel_sockets(dir.path().string()), std::vector<std::string>{path});
    for (const auto& c : cases) {
      PanelQuestion seen;
      std::thread panel([&] {
        // Waiting first keeps accept4() from blocking forever, and the join with it, if nobody
        // connects.
        ASSERT_EQ(wait_readable(listener.value().fd(), kAnswerMs), 0);
        UniqueFd conn(::accept4(listener.value().fd(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(conn.valid());
        Result<PanelQuestion> question = read_panel_question(conn.get(), ::geteuid());
        ASSERT_TRUE(question) << question.error();
        seen = question.value();
        send_panel_answer(conn.get(), c.answer);
      });
      // Starts as true so that the check below proves ask_panel() cleared it.
      bool stale = true;
      Result<PanelAnswer> answer = ask_panel(path, ::geteuid(), c.question, &stale,
                                             deadline_in(kAnswerMs), deadline_in(kAnswerMs));
      // The thread writes seen, so it may be read only after the join. The join also has to
      // precede the assertion that can leave the test, since destroying a joinable thread ends the
      // program.
      panel.join();
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_FALSE(stale);
      EXPECT_EQ(seen.disconnect, c.question.disconnect);
      EXPECT_EQ(seen.status, c.question.status);
      EXPECT_EQ(answer.value().exit_status, c.answer.exit_status);
      EXPECT_EQ(answer.value().out, c.answer.out);
      EXPECT_EQ(answer.value().err, c.answer.err);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "the socket outlived its panel";
}

// A socket nobody listens on any more is said to be stale; a question from
// another user is not answered; only panels' sockets are listed.
TEST(PanelSocket, StaleSocketsOtherUsersAndOtherNames) {
  TempDir dir;
  const std::string stale_path = dir.file("panel-77.sock");
  {
    // Bound but never listened on, then closed at the end of the block: closing a Unix socket
    // leaves its file behind, which makes the stale path.
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, stale_path.data(), stale_path.size());
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  bool stale = false;
  Result<PanelAnswer> answer = ask_panel(stale_path, ::geteuid(), PanelQuestion{false, true},
                                         &stale, deadline_in(kAnswerMs), deadline_in(kAnswerMs));
  EXPECT_FALSE(answer);
  EXPECT_TRUE(stale);

  Result<PanelListener> listener = PanelListener::open(dir.path().string(), 4343);
  ASSERT_TRUE(listener) << listener.error();
  std::thread asker([&] {
    bool ignored = false;
    (void)ask_panel(listener.value().path(), ::geteuid(), PanelQuestion{false, true}, &ignored,
                    deadline_in(kAnswerMs), deadline_in(1000));
  });
  ASSERT_EQ(wait_readable(listener.value().fd(), kAnswerMs), 0);
  UniqueFd conn(::accept4(listener.value().fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn.valid());
  // The asker is really the same user; expecting the next user id plays the stranger without a
  // second account.
  EXPECT_FALSE(read_panel_question(conn.get(), ::geteuid() + 1)) << "another user's question";
  // Closed without an answer before the join, so the asker's end sees the connection close.
  conn.reset();
  asker.join();

  for (const char* name : {"panel-.sock", "panel-x1.sock", "keeper-1-2.sock", "panel-1.sock.new"}) {
    std::ofstream(dir.file(name)) << "";
  }
  // The stale socket is still listed: only asking shows that nobody listens there. The order is
  // checked too, and it is not that of creation, as the stale socket was made first.
  EXPECT_EQ(panel_sockets(dir.path().string()),
            (std::vector<std::string>{listener.value().path(), stale_path}));
}

}  // namespace
}  // namespace tarno
