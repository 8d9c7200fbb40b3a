// Handing a core over a Unix socket: descriptors, lines, refusals, stale sockets.
#include "keeper/takeover.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/limits.h"
#include "child_probes.h"
#include "keeper/pidfd.h"
#include "keeper/socket_dir.h"
#include "keeper/unix_socket.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

using testing::TempDir;

// A process that waits to be killed, with two pipes as its output, held the
// way a keeper holds a core.
class PausedCore {
 public:
  PausedCore() {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    out_read.reset(out[0]);
    out_write.reset(out[1]);
    err_read.reset(err[0]);
    err_write.reset(err[1]);
    pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    pidfd = open_pidfd(pid);
    EXPECT_TRUE(pidfd.valid());
  }
  ~PausedCore() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::array<int, 3> fds() const { return {out_read.get(), err_read.get(), pidfd.get()}; }

  pid_t pid = -1;
  UniqueFd out_read, out_write, err_read, err_write, pidfd;
};

CoreOffer offer_for(pid_t pid) {
  CoreOffer offer;
  offer.pid = pid;
  offer.mode = "client";
  offer.started_ns = 5'000'000'000;
  offer.stdout_tail = "par";
  offer.keeper_stays = true;  // as every keeper of a live core does
  return offer;
}

const std::deque<std::string> kKeptLines = {"[OUT] kept 1", "[LOG] kept 2"};

UniqueFd accept_one(const TakeoverListener& listener) {
  EXPECT_EQ(wait_readable(listener.fd(), 5000), 0);
  return UniqueFd(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

TEST(Takeover, HandsOverThePipesThePidfdAndTheLines) {
  TempDir dir;
  PausedCore core;
  Result<TakeoverListener> listener = TakeoverListener::open(dir.path().string(), core.pid, 777);
  ASSERT_TRUE(listener) << listener.error();
  // Only the real name is there, and it listens.
  EXPECT_EQ(dir.names(), std::set<std::string>{keeper_socket_name(core.pid, 777)});

  HandOver served = HandOver::kFailed;
  std::thread keeper([&] {
    UniqueFd conn = accept_one(listener.value());
    served = serve_takeover(conn.get(), ::geteuid(), offer_for(core.pid), kKeptLines, core.fds());
  });
  std::vector<std::string> warnings;
  TakeoverScan scan = take_over_kept_core(dir.path().string(), ::geteuid(),
                                          [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_TRUE(scan.taken.has_value());
  // The keeper holds on until the panel confirms.
  std::optional<TakenCore>& taken = scan.taken;
  ASSERT_TRUE(confirm_takeover(*taken));
  keeper.join();
  EXPECT_EQ(served, HandOver::kTaken);
  EXPECT_TRUE(warnings.empty()) << warnings[0];
  EXPECT_TRUE(scan.unheld.empty());
  EXPECT_EQ(taken->offer.pid, core.pid);
  EXPECT_EQ(taken->offer.mode, "client");
  EXPECT_EQ(taken->offer.started_ns, 5'000'000'000);
  EXPECT_EQ(taken->offer.stdout_tail, "par");
  EXPECT_FALSE(taken->offer.ended);
  EXPECT_EQ(taken->lines, std::vector<std::string>(kKeptLines.begin(), kKeptLines.end()));
  EXPECT_EQ(pidfd_pid(taken->pidfd.get()), core.pid);
  // The pipes are the core's: what it writes comes out of the taken ends.
  ASSERT_EQ(::write(core.out_write.get(), "o", 1), 1);
  ASSERT_EQ(::write(core.err_write.get(), "e", 1), 1);
  char byte = 0;
  ASSERT_EQ(::read(taken->stdout_pipe.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'o');
  ASSERT_EQ(::read(taken->stderr_pipe.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'e');

  { TakeoverListener gone = std::move(listener.value()); }
  EXPECT_TRUE(dir.names().empty()) << "a listener removes its socket when it goes";
}

// Nor is a core whose keeper would let go of it once confirmed: the core
// would be left to a reader not yet confirmed.
TEST(Takeover, DescriptorsThatAreNotTheOfferedCoreAreRefused) {
  TempDir dir;
  PausedCore core, other;
  Result<TakeoverListener> listener = TakeoverListener::open(dir.path().string(), core.pid, 777);
  ASSERT_TRUE(listener);
  struct Case {
    const char* name;
    std::array<int, 3> fds;
    bool keeper_stays = true;
    const char* error = "the offer's descriptors are not the core's";
  };
  const Case cases[] = {
      {"a pidfd of another process", {core.out_read.get(), core.err_read.get(), other.pidfd.get()}},
      {"a socket instead of a pipe",
       {listener.value().fd(), core.err_read.get(), core.pidfd.get()}},
      {"a keeper that would let go", core.fds(), false, "the keeper would not stay with its core"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandOver served = HandOver::kTaken;
    std::thread keeper([&] {
      UniqueFd conn = accept_one(listener.value());
      CoreOffer offer = offer_for(core.pid);
      offer.keeper_stays = c.keeper_stays;
      served = serve_takeover(conn.get(), ::geteuid(), offer, kKeptLines, c.fds, 2000);
    });
    bool stale = true;
    Result<TakenCore> taken =
        take_over_from(dir.file(keeper_socket_name(core.pid, 777)), ::geteuid(), &stale);
    keeper.join();
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().ends_with(c.error)) << taken.error();
    EXPECT_FALSE(stale);
    EXPECT_EQ(served, HandOver::kFailed) << "the keeper keeps its core";
  }
}

// A listener of another user: with root, a real one made by a child that
// gave up root; without, this user's own one judged against another uid.
TEST(Takeover, AKeeperOfAnotherUserIsRefusedAndItsSocketLeftAlone) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir.file(keeper_socket_name(4242, 777));
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  UniqueFd ready_read(ready[0]), ready_write(ready[1]);
  const bool as_root = ::geteuid() == 0;
  const pid_t foreign = ::fork();
  if (foreign == 0) {
    if (!testing::drop_root()) ::_exit(1);
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(sock.get(), 4) != 0 || ::write(ready_write.get(), "r", 1) != 1) {
      ::_exit(1);
    }
    for (;;) ::pause();
  }
  ready_write.reset();
  char byte;
  ASSERT_EQ(::read(ready_read.get(), &byte, 1), 1);
  const uid_t me = as_root ? ::geteuid() : ::geteuid() + 1;
  std::vector<std::string> warnings;
  TakeoverScan scan = take_over_kept_core(dir.path().string(), me,
                                          [&](const std::string& w) { warnings.push_back(w); });
  ::kill(foreign, SIGKILL);
  ::waitpid(foreign, nullptr, 0);
  EXPECT_FALSE(scan.taken.has_value());
  EXPECT_TRUE(scan.unheld.empty()) << "another user's socket names no core of ours";
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], path + " belongs to another user");
  EXPECT_TRUE(std::filesystem::exists(path));
}

// A panel of another user: with root, a real one (a child that gave up root
// connects); without, this user's own connection judged against another uid.
TEST(Takeover, APanelOfAnotherUserIsRefused) {
  TempDir dir;
  PausedCore core;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  Result<TakeoverListener> listener = TakeoverListener::open(dir.path().string(), core.pid, 777);
  ASSERT_TRUE(listener);
  ASSERT_EQ(::chmod(listener.value().path().c_str(), 0777), 0);
  const bool as_root = ::geteuid() == 0;
  const pid_t panel = ::fork();
  if (panel == 0) {
    if (!testing::drop_root()) ::_exit(1);
    bool stale = false;
    Result<TakenCore> taken = take_over_from(listener.value().path(), ::geteuid(), &stale, 3000);
    ::_exit(taken ? 3 : 0);
  }
  UniqueFd conn = accept_one(listener.value());
  const uid_t expected = as_root ? ::geteuid() : ::geteuid() + 1;
  EXPECT_EQ(serve_takeover(conn.get(), expected, offer_for(core.pid), kKeptLines, core.fds()),
            HandOver::kRefused);
  conn.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(panel, &status, 0), panel);
  ASSERT_TRUE(WIFEXITED(status));
  if (as_root) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's panel got nothing";
  } else {
    // The panel is this user here, so only the keeper's judgement is tested.
    EXPECT_NE(WEXITSTATUS(status), 3);
  }
}

TEST(Takeover, ASocketWhoseKeeperIsGoneIsRemoved) {
  TempDir dir;
  const std::string path = dir.file(keeper_socket_name(4242, 777));
  {
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }  // closed without a keeper behind it, as a killed keeper leaves it
  std::ofstream(dir.file("notes.txt")) << "not a socket name";
  std::vector<std::string> warnings;
  TakeoverScan scan = take_over_kept_core(dir.path().string(), ::geteuid(),
                                          [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_FALSE(scan.taken);
  EXPECT_TRUE(scan.unheld.empty());
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(dir.names(), std::set<std::string>{"notes.txt"});
}

// A keeper in a thread offers `lines` with the core, and this panel takes
// it over and confirms: the lines it took (none when the take-over failed).
std::vector<std::string> lines_handed_over(const TempDir& dir, PausedCore& core,
                                           TakeoverListener& listener,
                                           const std::deque<std::string>& lines) {
  HandOver served = HandOver::kFailed;
  std::thread keeper([&] {
    UniqueFd conn = accept_one(listener);
    served = serve_takeover(conn.get(), ::geteuid(), offer_for(core.pid), lines, core.fds());
  });
  TakeoverScan scan = take_over_kept_core(dir.path().string(), ::geteuid(),
                                          [](const std::string& w) { ADD_FAILURE() << w; });
  const bool confirmed = scan.taken && confirm_takeover(*scan.taken);
  keeper.join();
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(served, HandOver::kTaken);
  return confirmed ? scan.taken->lines : std::vector<std::string>{};
}

// A store as full as a keeper keeps it, of the longest lines: the old offer
// refused everything over 16 MiB (400 such lines, when the keeper keeps as
// many). It streams in frames, whatever its size.
TEST(Takeover, AStoreOfLongLinesIsHandedOverWhole) {
  TempDir dir;
  PausedCore core;
  Result<TakeoverListener> listener = TakeoverListener::open(dir.path().string(), core.pid, 777);
  ASSERT_TRUE(listener);
  std::deque<std::string> lines;
  for (std::size_t i = 0; i < std::min<std::size_t>(400, limits::kLogLines); ++i) {
    lines.push_back("[OUT] " + std::to_string(i) +
                    std::string(LogLineSplitter::kMaxLineBytes, 'x'));
  }
  EXPECT_TRUE(lines_handed_over(dir, core, listener.value(), lines) ==
              std::vector<std::string>(lines.begin(), lines.end()));
}

// A keeper of another build may keep more lines than this panel holds: the
// panel takes the core with the newest of them, oldest first, whatever the
// count's remainder (where the ring's oldest line falls).
TEST(Takeover, AnOfferOfMoreLinesThanThePanelHoldsKeepsTheNewest) {
  for (const std::size_t offered :
       {limits::kLogLines, limits::kLogLines + 1, limits::kLogLines * 2 + 7}) {
    SCOPED_TRACE(offered);
    TempDir dir;
    PausedCore core;
    Result<TakeoverListener> listener = TakeoverListener::open(dir.path().string(), core.pid, 777);
    ASSERT_TRUE(listener);
    std::deque<std::string> lines;
    for (std::size_t i = 1; i <= offered; ++i) lines.push_back("[OUT] line " + std::to_string(i));
    const std::vector<std::string> taken = lines_handed_over(dir, core, listener.value(), lines);
    ASSERT_EQ(taken.size(), limits::kLogLines);
    EXPECT_EQ(taken.front(), lines[offered - limits::kLogLines]);
    EXPECT_TRUE(taken == std::vector<std::string>(lines.end() - limits::kLogLines, lines.end()));
  }
}

// The panel dies after the offer and before it confirms (before its own
// keeper runs): the keeper keeps its core and its lines for the next one.
TEST(Takeover, APanelThatDoesNotConfirmLeavesTheCoreWithTheKeeper) {
  TempDir dir;
  PausedCore core;
  Result<TakeoverListener> listener = TakeoverListener::open(dir.path().string(), core.pid, 777);
  ASSERT_TRUE(listener);
  for (int round = 0; round < 2; ++round) {
    HandOver served = HandOver::kTaken;
    std::thread keeper([&] {
      UniqueFd conn = accept_one(listener.value());
      served = serve_takeover(conn.get(), ::geteuid(), offer_for(core.pid), kKeptLines, core.fds());
    });
    TakeoverScan scan = take_over_kept_core(dir.path().string(), ::geteuid(),
                                            [](const std::string& w) { ADD_FAILURE() << w; });
    ASSERT_TRUE(scan.taken);
    EXPECT_EQ(scan.taken->lines.size(), kKeptLines.size());
    scan.taken.reset();  // gone without a word
    keeper.join();
    EXPECT_EQ(served, HandOver::kFailed) << "round " << round;
  }
}

// A keeper that cannot answer (stopped, or its queue full) costs a panel at
// most the deadline; it is left alone and its live core named as one this
// panel does not hold.
TEST(Takeover, AKeeperThatDoesNotAnswerIsLeftAloneWithinTheDeadline) {
  struct Case {
    const char* name;
    int backlog;
    int queued;  // connections made before the panel's
    const char* why;
  };
  const Case cases[] = {
      {"accepts nothing, room in its queue", 4, 0, "the keeper does not answer"},
      {"its queue full", 0, 4, "the keeper's queue is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    PausedCore core;
    const std::string path = dir.file(keeper_socket_name(core.pid, 777));
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(sock.get(), c.backlog), 0);
    std::vector<UniqueFd> queued;
    for (int i = 0; i < c.queued; ++i) {
      UniqueFd q(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      (void)::connect(q.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      queued.push_back(std::move(q));
    }
    std::vector<std::string> warnings;
    const auto start = std::chrono::steady_clock::now();
    TakeoverScan scan = take_over_kept_core(dir.path().string(), ::geteuid(),
                                            [&](const std::string& w) { warnings.push_back(w); });
    // Generous: only a wait without a deadline (or the old 5 s one) fails it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(std::chrono::seconds(4)));
    EXPECT_FALSE(scan.taken);
    ASSERT_EQ(scan.unheld.size(), 1u);
    EXPECT_EQ(scan.unheld[0].pid, core.pid);
    EXPECT_EQ(scan.unheld[0].why, path + ": " + c.why);
    EXPECT_TRUE(std::filesystem::exists(path)) << "a keeper that may be alive is left alone";
  }
}

// A core that ended while no panel ran: its end and lines come without
// descriptors, and a taker that expects descriptors with them refuses them.
TEST(Takeover, LastWordsComeWithoutDescriptors) {
  TempDir dir;
  PausedCore core;
  Result<TakeoverListener> listener = TakeoverListener::open(dir.path().string(), core.pid, 777);
  ASSERT_TRUE(listener);
  CoreOffer offer = offer_for(core.pid);
  offer.ended = CoreEnd{9, 1'700'000'000};
  std::thread keeper([&] {
    UniqueFd conn = accept_one(listener.value());
    EXPECT_EQ(serve_takeover(conn.get(), ::geteuid(), offer, kKeptLines, {}), HandOver::kTaken);
  });
  TakeoverScan scan = take_over_kept_core(dir.path().string(), ::geteuid(),
                                          [](const std::string& w) { ADD_FAILURE() << w; });
  ASSERT_TRUE(scan.taken);
  ASSERT_TRUE(confirm_takeover(*scan.taken));
  keeper.join();
  ASSERT_TRUE(scan.taken->offer.ended);
  EXPECT_EQ(scan.taken->offer.ended->wait_status, 9);
  EXPECT_EQ(scan.taken->offer.ended->unix_seconds, 1'700'000'000);
  EXPECT_FALSE(scan.taken->pidfd.valid());
  EXPECT_EQ(scan.taken->lines.size(), kKeptLines.size());

  // An ended core offered with descriptors is not believed.
  std::thread liar([&] {
    UniqueFd conn = accept_one(listener.value());
    EXPECT_EQ(serve_takeover(conn.get(), ::geteuid(), offer, kKeptLines, core.fds(), 2000),
              HandOver::kFailed);
  });
  bool stale = true;
  Result<TakenCore> taken = take_over_from(listener.value().path(), ::geteuid(), &stale);
  liar.join();
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().ends_with("the offer's descriptors are not the core's"));
}

}  // namespace
}  // namespace tarno
