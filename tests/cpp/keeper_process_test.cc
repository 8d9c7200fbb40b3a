// The keeper program with a real core: it starts the core and is its
// parent, keeps the core's output read once the panel is gone, hands the
// core over, tells every end with its exit status, and leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_probes.h"
#include "keeper/core_claim.h"
#include "keeper/keeper.h"
#include "keeper/keeper_launch.h"
#include "keeper/pidfd.h"
#include "keeper/socket_dir.h"
#include "keeper/takeover.h"
#include "keeper/unix_socket.h"
#include "process/child_process.h"
#include "test_fixtures.h"
#include "text/os_error.h"
#include "text/small_file.h"

namespace tarno {
namespace {

using namespace std::chrono_literals;
using testing::parent_of;
using testing::running;
using testing::TempDir;
using testing::wait_until;

// Pids of the adopting keepers of core `core_pid` (found by their command line).
std::vector<pid_t> keepers_of(pid_t core_pid) {
  std::vector<pid_t> out;
  const std::string wanted = std::string("--pid") + '\0' + std::to_string(core_pid) + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::optional<std::string> cmdline = read_small_file(entry.path() / "cmdline");
    if (cmdline && cmdline->find("tarno-gui-keeper") != std::string::npos &&
        cmdline->find(wanted) != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

bool alive(pid_t pid) { return running(pid); }

// Reads what comes out of a pipe during `span`.
std::string read_for(int fd, std::chrono::milliseconds span = 300ms) {
  std::string out;
  char buf[4096];
  const auto end = std::chrono::steady_clock::now() + span;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    if (wait_readable(fd, static_cast<int>(left.count())) != 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads from a pipe until `text` has come (or the deadline passes).
std::string read_until(int fd, const std::string& text) {
  std::string out;
  wait_until([&] {
    out += read_for(fd, 50ms);
    return out.find(text) != std::string::npos;
  });
  return out;
}

int tick_number(const std::string& line) {
  const size_t at = line.rfind("tick ");
  return at == std::string::npos ? -1 : std::stoi(line.substr(at + 5));
}

// The number of the last "[OUT] tick" line of `lines`; -1 without one.
int last_tick(const std::vector<std::string>& lines) {
  int last = -1;
  for (const std::string& line : lines) {
    if (line.starts_with("[OUT] tick ")) last = tick_number(line);
  }
  return last;
}

// The keeper's word on a link: the core's end and its wait status.
std::optional<std::optional<int>> end_word(KeeperLink& link) {
  std::optional<std::optional<int>> out;
  wait_until([&] {
    std::optional<int> status;
    const KeeperLink::Word word = link.read_word(&status);
    if (word == KeeperLink::Word::kCoreEnded) out = status;
    return word != KeeperLink::Word::kNothingYet;
  });
  return out;
}

bool killed_by(std::optional<int> status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

// A ticking stand-in core started by a keeper, the test playing the panel.
class KeptCore : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ScopedEnv tick("FAKE_TARNO_TICK_MS", "20");
    KeeperSettings settings{KEEPER_PATH, dir_.path().string(), std::nullopt};
    KeeperArgs args{0, "client", 7'000'000'000, dir_.path().string()};
    int core_error = -1;
    LaunchFailure failure = LaunchFailure::kNone;
    Result<LaunchedCore> launched = launch_core_in_keeper(
        settings, CoreLaunch{FAKE_TARNO_PATH, {"client"}}, args, &failure, &core_error);
    ASSERT_TRUE(launched) << launched.error();
    ASSERT_EQ(core_error, 0);
    core_ = launched.value().pid;
    pidfd_ = std::move(launched.value().pidfd);
    out_ = std::move(launched.value().stdout_pipe);
    err_ = std::move(launched.value().stderr_pipe);
    link_ = std::move(launched.value().link);
    keeper_ = parent_of(core_);
    ASSERT_NE(keeper_, ::getpid());
    ASSERT_TRUE(running(keeper_));
  }

  void TearDown() override {
    kill_core();
    // A keeper whose core ended while no panel was there waits with its last
    // words for the next panel: this one takes them.
    if (!link_.valid() && !wait_until([&] { return !running(keeper_); }, 1500ms)) {
      take_last_words();
    }
    if (link_.valid()) end_word(link_);
    link_ = KeeperLink();
    EXPECT_TRUE(wait_until([&] { return !running(keeper_); })) << "a keeper outlived its core";
    // A keeper that this process reaps (as a subreaper) is reaped here.
    (void)::waitpid(keeper_, nullptr, WNOHANG);
  }

  void kill_core() { (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0); }

  // The last words of the core once it has ended (looked at without taking
  // anything until then).
  std::optional<TakenCore> take_last_words() {
    wait_until([&] {
      for (const KeeperSocket& socket : keeper_sockets(dir_.path().string())) {
        bool stale = false;
        Result<CoreOffer> offer = peek_offer(socket.path, ::geteuid(), &stale, deadline_in(500));
        if (offer && offer.value().ended) return true;
      }
      return false;
    });
    std::optional<TakenCore> taken = take_over();
    if (!taken || !taken->offer.ended) {
      ADD_FAILURE() << "no last words";
      return std::nullopt;
    }
    EXPECT_TRUE(confirm_takeover(*taken));
    return taken;
  }

  // The panel goes: its link and its read ends close.
  void panel_goes() {
    link_ = KeeperLink();
    out_.reset();
    err_.reset();
  }

  // The panel's first step: the keeper holds on until confirm_takeover().
  std::optional<TakenCore> take_over() {
    TakeoverScan scan = take_over_kept_core(dir_.path().string(), ::geteuid(),
                                            [](const std::string& w) { ADD_FAILURE() << w; });
    EXPECT_TRUE(scan.unheld.empty());
    return std::move(scan.taken);
  }

  TempDir dir_;
  pid_t core_ = 0;
  pid_t keeper_ = 0;
  UniqueFd pidfd_;
  UniqueFd out_, err_;
  KeeperLink link_;
};

TEST_F(KeptCore, OutputGoesOnBeingReadAndTheNextPanelGetsTheCoreAndItsLines) {
  // While the panel is there the keeper offers nothing and reads nothing.
  const std::string seen = read_until(out_.get(), "tick 2\n");
  ASSERT_NE(seen.find("tick 1\n"), std::string::npos) << seen;
  EXPECT_FALSE(take_over().has_value());
  const int last_seen = tick_number(seen.substr(0, seen.rfind('\n')));

  panel_goes();
  // The keeper reads on: the core lives well past a full pipe's worth of
  // time unread would allow it, and its lines pile up with the keeper.
  std::optional<TakenCore> taken;
  ASSERT_TRUE(wait_until([&] {
    taken.reset();  // unconfirmed: the keeper goes on keeping
    taken = take_over();
    return taken && taken->lines.size() >= 30;
  }));
  ASSERT_TRUE(alive(core_)) << "the core died with nobody reading its output";
  ASSERT_TRUE(confirm_takeover(*taken));
  EXPECT_EQ(taken->offer.pid, core_);
  EXPECT_EQ(taken->offer.mode, "client");
  EXPECT_EQ(taken->offer.started_ns, 7'000'000'000);
  EXPECT_EQ(taken->offer.args, std::vector<std::string>{"client"});
  const std::vector<std::string>& kept = taken->lines;
  // The kept lines go on from the panel's last one, with standard error's too.
  const auto first_out = std::find_if(kept.begin(), kept.end(),
                                      [](const std::string& l) { return l.starts_with("[OUT] "); });
  ASSERT_NE(first_out, kept.end());
  EXPECT_EQ(tick_number(*first_out), last_seen + 1) << *first_out;
  EXPECT_NE(std::find_if(kept.begin(), kept.end(),
                         [](const std::string& l) { return l.starts_with("[LOG] tock "); }),
            kept.end());
  const int last_kept = last_tick(kept);
  // And the taken pipe goes on from the last kept line (a line the keeper had
  // only begun comes as its tail).
  const std::string after = taken->offer.stdout_tail + read_until(taken->stdout_pipe.get(), "\n");
  ASSERT_TRUE(after.starts_with("tick " + std::to_string(last_kept + 1) + "\n")) << after;

  // The keeper is the core's parent: it stays with the core, serving the new
  // panel (no socket while a panel holds the core), and tells it how the
  // core ended.
  ASSERT_TRUE(taken->offer.keeper_stays);
  ASSERT_TRUE(taken->link.valid());
  EXPECT_TRUE(wait_until([&] { return dir_.names().empty(); }));
  EXPECT_EQ(parent_of(core_), keeper_);
  EXPECT_FALSE(take_over().has_value());
  kill_core();
  KeeperLink new_panel(std::move(taken->link));
  const auto status = end_word(new_panel);
  ASSERT_TRUE(status.has_value()) << "the keeper did not tell the new panel of the end";
  EXPECT_TRUE(killed_by(*status, SIGKILL));
  EXPECT_TRUE(wait_until([&] { return !running(keeper_); }));
  EXPECT_TRUE(dir_.names().empty());
}

TEST_F(KeptCore, OfTwoPanelsAskingAtOnceExactlyOneGetsTheCore) {
  panel_goes();
  ASSERT_TRUE(wait_until([&] { return !dir_.names().empty(); }));
  std::atomic<int> taken{0};
  std::optional<TakenCore> holder[2];
  auto panel = [&](int i) {
    TakeoverScan scan =
        take_over_kept_core(dir_.path().string(), ::geteuid(), [](const std::string&) {});
    if (scan.taken && confirm_takeover(*scan.taken)) {
      ++taken;
      holder[i] = std::move(scan.taken);
    }
  };
  std::thread first(panel, 0), second(panel, 1);
  first.join();
  second.join();
  EXPECT_EQ(taken.load(), 1);
}

// How the core ends, and whether (and when) its panel goes: the end reaches
// the panel with its exit status, or stays with the keeper for the next one
// — also when the panel and the core end together, in either order.
TEST_F(KeptCore, EveryEndIsToldWithItsExitStatusToThePanelOrTheNext) {
  // The panel is there and hears it.
  kill_core();
  const auto status = end_word(link_);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(killed_by(*status, SIGKILL));
  link_ = KeeperLink();
  EXPECT_TRUE(wait_until([&] { return !running(keeper_); }));
  EXPECT_TRUE(dir_.names().empty());
}

enum class Together { kCoreFirst, kPanelFirst, kPanelAfterTheEndWord };

class EndsTogether : public KeptCore, public ::testing::WithParamInterface<Together> {};

TEST_P(EndsTogether, ThePanelAndTheCoreEndingTogetherLeaveTheLastWordsKept) {
  read_until(out_.get(), "tick 3\n");
  switch (GetParam()) {
    case Together::kCoreFirst:
      kill_core();
      panel_goes();
      break;
    case Together::kPanelFirst:
      panel_goes();
      kill_core();
      break;
    case Together::kPanelAfterTheEndWord:
      // The word came but the panel died before it said it had the end.
      kill_core();
      ASSERT_TRUE(wait_until([&] {
        char word;
        return ::recv(link_.fd(), &word, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
      }));
      panel_goes();
      break;
  }
  std::optional<TakenCore> words = take_last_words();
  ASSERT_TRUE(words) << "the last words went with the core";
  EXPECT_FALSE(words->pidfd.valid());
  EXPECT_TRUE(killed_by(words->offer.ended->wait_status, SIGKILL));
  EXPECT_TRUE(wait_until([&] { return !running(keeper_); }));
  EXPECT_TRUE(dir_.names().empty());
}

INSTANTIATE_TEST_SUITE_P(KeptCore, EndsTogether,
                         ::testing::Values(Together::kCoreFirst, Together::kPanelFirst,
                                           Together::kPanelAfterTheEndWord));

// The core ends while no panel runs: the keeper keeps its exit status and
// last lines for the next panel, then ends and removes its socket; the
// status is known whoever reaps orphans (here this process, as a subreaper).
class OrphanedKeeper : public KeptCore, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    KeptCore::SetUp();
  }
  void TearDown() override {
    KeptCore::TearDown();
    if (GetParam()) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

TEST_P(OrphanedKeeper, KeepsItsCoresLastWordsAndExitStatusForTheNextPanel) {
  panel_goes();
  ASSERT_TRUE(wait_until([&] { return !dir_.names().empty(); }));
  // Some lines read by the keeper alone.
  ASSERT_TRUE(wait_until([&] {
    std::optional<TakenCore> look = take_over();  // dropped unconfirmed: still kept
    return look && last_tick(look->lines) >= 3;
  }));
  kill_core();
  std::optional<TakenCore> words = take_last_words();
  ASSERT_TRUE(words);
  EXPECT_FALSE(words->pidfd.valid());
  ASSERT_FALSE(words->lines.empty());
  EXPECT_TRUE(words->lines.back().starts_with("[")) << words->lines.back();
  EXPECT_TRUE(killed_by(words->offer.ended->wait_status, SIGKILL));
  EXPECT_TRUE(wait_until([&] { return !running(keeper_); }));
  EXPECT_TRUE(dir_.names().empty());
}

INSTANTIATE_TEST_SUITE_P(KeptCore, OrphanedKeeper, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Subreaper" : "Init"; });

// The panel takes the offer and dies before confirming: the keeper reads on
// and the next panel gets the core.
TEST_F(KeptCore, APanelThatDiesBeforeConfirmingLeavesTheCoreKept) {
  panel_goes();
  ASSERT_TRUE(wait_until([&] { return !dir_.names().empty(); }));
  std::optional<TakenCore> first;
  ASSERT_TRUE(wait_until([&] {
    first.reset();
    first = take_over();
    return first.has_value();
  }));
  const int seen = last_tick(first->lines);
  first.reset();
  std::optional<TakenCore> second;
  // What the keeper read after the first panel went is there too.
  ASSERT_TRUE(wait_until([&] {
    second.reset();
    second = take_over();
    return second && last_tick(second->lines) > seen + 20;
  }));
  ASSERT_TRUE(alive(core_));
  ASSERT_TRUE(confirm_takeover(*second));
  link_ = KeeperLink(std::move(second->link));
}

// A keeper that is not the core's parent (it replaced one that died) stays
// with the panel that takes the core, as the parent does: the core is never
// handed from keeper to keeper, so a taker that dies at any step leaves it
// read. The keeper reads on once that panel is gone too.
TEST_F(KeptCore, AKeeperThatIsNotTheCoresParentStaysWithItsTakerToo) {
  ASSERT_EQ(::kill(keeper_, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !running(keeper_); }));
  (void)::waitpid(keeper_, nullptr, WNOHANG);
  KeeperSettings settings{KEEPER_PATH, dir_.path().string(), std::nullopt};
  Result<KeeperLink> replacement =
      start_keeper(settings, out_.get(), err_.get(), pidfd_.get(),
                   KeeperArgs{core_, "client", 1, dir_.path().string()});
  ASSERT_TRUE(replacement) << replacement.error();
  ASSERT_TRUE(wait_until([&] { return keepers_of(core_).size() == 1; }));
  keeper_ = keepers_of(core_).front();
  link_ = std::move(replacement.value());
  panel_goes();

  std::optional<TakenCore> taken;
  ASSERT_TRUE(wait_until([&] {
    taken.reset();  // unconfirmed: the keeper goes on keeping
    taken = take_over();
    return taken.has_value();
  }));
  ASSERT_TRUE(taken->offer.keeper_stays);
  ASSERT_TRUE(confirm_takeover(*taken));
  ASSERT_TRUE(taken->link.valid());
  const int seen = last_tick(taken->lines);
  // The taker dies before it has read a line or started anything.
  taken.reset();
  std::optional<TakenCore> next;
  ASSERT_TRUE(wait_until([&] {
    next.reset();
    next = take_over();
    return next && last_tick(next->lines) > seen + 20;
  })) << "the core's output was not read after its taker died";
  ASSERT_TRUE(alive(core_));
  EXPECT_EQ(keepers_of(core_), std::vector<pid_t>{keeper_});
  ASSERT_TRUE(confirm_takeover(*next));
  link_ = KeeperLink(std::move(next->link));
  out_ = std::move(next->stdout_pipe);
  err_ = std::move(next->stderr_pipe);
}

// A new login removes the runtime directory and makes it again: the keeper
// listens there again.
TEST_F(KeptCore, TheSocketComesBackWhenItsDirectoryIsMadeAgain) {
  panel_goes();
  ASSERT_TRUE(wait_until([&] { return !dir_.names().empty(); }));
  std::filesystem::remove_all(dir_.path());
  std::filesystem::create_directory(dir_.path());
  ASSERT_TRUE(wait_until([&] { return !dir_.names().empty(); }));
  std::optional<TakenCore> taken;
  ASSERT_TRUE(wait_until([&] {
    taken.reset();
    taken = take_over();
    return taken.has_value();
  }));
  EXPECT_TRUE(confirm_takeover(*taken));
  link_ = KeeperLink(std::move(taken->link));
}

// This user's claim to a core lives as long as the core, whoever holds it:
// the keeper once the panel that started it has died, each panel that takes
// it over, a keeper that replaces a dead one; it ends with the core.
TEST(KeptCoreClaim, OutlivesEveryPanelAndKeeperOfItsCoreAndEndsWithIt) {
  TempDir dir;
  const std::string folder = dir.path().string();
  const auto another_panel_is_refused = [&] {
    Result<UniqueFd> other = claim_core(folder);
    return !other && other.error() == kClaimedByAnotherPanel;
  };
  testing::ScopedEnv tick("FAKE_TARNO_TICK_MS", "20");
  KeeperSettings settings{KEEPER_PATH, folder, std::nullopt};
  Result<UniqueFd> claim = claim_core(folder);
  ASSERT_TRUE(claim) << claim.error();
  int core_error = 0;
  LaunchFailure failure = LaunchFailure::kNone;
  Result<LaunchedCore> launched = launch_core_in_keeper(
      settings, CoreLaunch{FAKE_TARNO_PATH, {"client"}}, KeeperArgs{0, "client", 1, folder},
      &failure, &core_error, kKeeperReadyMs, claim.value().get());
  ASSERT_TRUE(launched) << launched.error();
  const pid_t core = launched.value().pid;
  const pid_t parent = parent_of(core);
  UniqueFd pidfd = std::move(launched.value().pidfd);

  // The panel that started it dies: its copy closes, the keeper's holds.
  claim.value().reset();
  launched.value().link = KeeperLink();
  launched.value().stdout_pipe.reset();
  launched.value().stderr_pipe.reset();
  EXPECT_TRUE(another_panel_is_refused());

  // The next panel gets a copy with the core.
  std::optional<TakenCore> taken;
  ASSERT_TRUE(wait_until([&] {
    taken.reset();
    taken = take_over_kept_core(folder, ::geteuid(), [](const std::string&) {}).taken;
    return taken.has_value();
  }));
  ASSERT_TRUE(confirm_takeover(*taken));
  EXPECT_TRUE(taken->claim.valid());

  // Its keeper dies while that panel runs; the replacement gets the claim
  // at its start, and then that panel dies too.
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !running(parent); }));
  Result<KeeperLink> replacement =
      start_keeper(settings, taken->stdout_pipe.get(), taken->stderr_pipe.get(), taken->pidfd.get(),
                   KeeperArgs{core, "client", 1, folder}, taken->claim.get());
  ASSERT_TRUE(replacement) << replacement.error();
  ASSERT_TRUE(wait_until([&] { return keepers_of(core).size() == 1; }));
  const pid_t keeper = keepers_of(core).front();
  taken.reset();
  replacement.value() = KeeperLink();
  EXPECT_TRUE(another_panel_is_refused());
  EXPECT_TRUE(wait_until([&] { return !keeper_sockets(folder).empty(); }))
      << "the replacement does not keep the core";
  EXPECT_TRUE(another_panel_is_refused());

  // The core ends: so does the claim, with nobody's help.
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0), 0);
  EXPECT_TRUE(wait_until([&] { return !another_panel_is_refused(); }));
  // The keeper holds the core's last words for a panel that never comes.
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return !running(keeper); }));
}

// A core that cannot be started is told with the system's error, and no
// keeper is left behind.
TEST(KeeperStartsTheCore, AFailedStartIsToldAndLeavesNothing) {
  TempDir dir;
  KeeperSettings settings{KEEPER_PATH, dir.path().string(), std::nullopt};
  int core_error = 0;
  LaunchFailure failure = LaunchFailure::kNone;
  Result<LaunchedCore> launched =
      launch_core_in_keeper(settings, CoreLaunch{dir.file("no-such-core"), {"client"}},
                            KeeperArgs{0, "client", 1, dir.path().string()}, &failure, &core_error);
  ASSERT_FALSE(launched);
  EXPECT_EQ(failure, LaunchFailure::kCore);
  EXPECT_EQ(core_error, ENOENT);
  EXPECT_EQ(launched.error(), os_error_text(ENOENT));
  EXPECT_TRUE(dir.names().empty());
}

// The keeper's messages go to the log it is given, which stays bounded.
TEST(KeeperStartsTheCore, ItsMessagesGoToItsLog) {
  TempDir dir;
  const std::string log = dir.file("keeper.log");
  {
    std::ofstream big(log);
    big << std::string(kMaxKeeperLogBytes + 1, 'x');
  }
  // A socket folder that is a file: the keeper says why it cannot listen.
  std::ofstream(dir.file("not-a-dir")) << "x";
  KeeperSettings settings{KEEPER_PATH, dir.file("not-a-dir"), log};
  testing::ScopedEnv tick("FAKE_TARNO_TICK_MS", "20");
  int core_error = 0;
  LaunchFailure failure = LaunchFailure::kNone;
  Result<LaunchedCore> launched = launch_core_in_keeper(
      settings, CoreLaunch{FAKE_TARNO_PATH, {"client"}},
      KeeperArgs{0, "client", 1, dir.file("not-a-dir")}, &failure, &core_error);
  ASSERT_TRUE(launched) << launched.error();
  const pid_t keeper = parent_of(launched.value().pid);
  launched.value().link = KeeperLink();  // the panel goes: the keeper tries to listen
  std::string text;
  EXPECT_TRUE(wait_until([&] {
    text = read_small_file(log).value_or("");
    return text.find("no take-over") != std::string::npos;
  })) << text.size();
  EXPECT_LT(text.size(), static_cast<size_t>(kMaxKeeperLogBytes)) << "the full log was not emptied";
  // With nowhere to listen, the keeper would hold the core's last words for
  // a later login; this test ends it itself.
  (void)::syscall(SYS_pidfd_send_signal, launched.value().pidfd.get(), SIGKILL, nullptr, 0);
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return !running(keeper); }));
}

}  // namespace

// A keeper whose start was reported failed (dismissed) reads nothing and
// listens nowhere once the panel lets go; one whose panel died without a
// word keeps the core; the launch itself does not depend on SIGCHLD, which
// a launcher may leave ignored.
TEST(KeeperLaunch, OnlyADismissedKeeperLetsGoAndTheLaunchIgnoresSigchld) {
  enum class Panel { kDismissed, kDiedBeforeTheWord, kStartedWithSigchldIgnored };
  for (const Panel panel :
       {Panel::kDismissed, Panel::kDiedBeforeTheWord, Panel::kStartedWithSigchldIgnored}) {
    SCOPED_TRACE(static_cast<int>(panel));
    const bool armed = panel != Panel::kDismissed;
    TempDir dir;
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    UniqueFd out_read(out[0]), out_write(out[1]), err_read(err[0]), err_write(err[1]);
    const pid_t core = ::fork();
    if (core == 0) {
      for (;;) ::pause();
    }
    UniqueFd pidfd = open_pidfd(core);
    KeeperSettings settings{KEEPER_PATH, dir.path().string(), std::nullopt};
    KeeperArgs args{core, "client", 1, dir.path().string()};
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    if (panel == Panel::kStartedWithSigchldIgnored) {
      ::sigaction(SIGCHLD, &ignore, &old);
      Result<KeeperLink> link =
          start_keeper(settings, out_read.get(), err_read.get(), pidfd.get(), args);
      ::sigaction(SIGCHLD, &old, nullptr);
      ASSERT_TRUE(link) << link.error();
    } else {
      Result<UniqueFd> spawned =
          spawn_keeper(settings, out_read.get(), err_read.get(), pidfd.get(), args);
      ASSERT_TRUE(spawned) << spawned.error();
      ASSERT_TRUE(wait_until([&] { return keepers_of(core).size() == 1; }));
      if (panel == Panel::kDismissed) {
        // As a panel that gave up waiting for the keeper's word.
        const char dismiss = kKeeperDismissByte;
        ASSERT_EQ(::send(spawned.value().get(), &dismiss, 1, MSG_NOSIGNAL), 1);
      }
    }
    // The panel is gone in every case; only the dismissed keeper lets go.
    out_read.reset();
    err_read.reset();
    ASSERT_EQ(::write(out_write.get(), "tick 1\n", 7), 7);
    if (armed) {
      ASSERT_TRUE(wait_until([&] { return !dir.names().empty(); }));
    } else {
      EXPECT_TRUE(wait_until([&] { return keepers_of(core).empty(); }));
      EXPECT_TRUE(dir.names().empty()) << "a dismissed keeper listened";
    }
    ::kill(core, SIGKILL);
    ::waitpid(core, nullptr, 0);
    if (armed) {
      // Its last words are the line written after the panel went.
      std::optional<TakenCore> words;
      wait_until([&] {
        TakeoverScan scan = take_over_kept_core(dir.path().string(), ::geteuid(), [](auto&) {});
        words = std::move(scan.taken);
        return words && words->offer.ended;
      });
      ASSERT_TRUE(words && words->offer.ended);
      EXPECT_EQ(words->lines, std::vector<std::string>{"[OUT] tick 1"});
      EXPECT_TRUE(confirm_takeover(*words));
      EXPECT_TRUE(wait_until([&] { return keepers_of(core).empty(); }));
    }
  }
}
}  // namespace tarno
