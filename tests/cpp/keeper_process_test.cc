// The keeper program with a real core: it keeps the core's output read once
// the panel is gone, hands the core over once, and leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_probes.h"
#include "keeper/keeper.h"
#include "keeper/keeper_launch.h"
#include "keeper/pidfd.h"
#include "keeper/socket_dir.h"
#include "keeper/takeover.h"
#include "keeper/unix_socket.h"
#include "process/child_process.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::wait_until;

// Pids of the keepers of core `core_pid` (found by their command line).
std::vector<pid_t> keepers_of(pid_t core_pid) {
  std::vector<pid_t> out;
  const std::string wanted = std::string("--pid") + '\0' + std::to_string(core_pid) + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find("tarno-gui-keeper") != std::string::npos &&
        cmdline.find(wanted) != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

bool alive(pid_t pid) {
  // Our child: reaped only by us, so "not ended" is a non-blocking wait.
  int status;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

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

// A ticking stand-in core with a keeper, the test playing the panel.
class KeptCore : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ScopedEnv tick("FAKE_TARNO_TICK_MS", "20");
    SpawnOptions options;
    options.pipe_stdout = options.pipe_stderr = true;
    ASSERT_EQ(ChildProcess::spawn(FAKE_TARNO_PATH, {"client"}, options, &core_), 0);
    out_ = core_.take_stdout();
    err_ = core_.take_stderr();
    UniqueFd pidfd = open_pidfd(core_.pid());
    ASSERT_TRUE(pidfd.valid());
    KeeperSettings settings{KEEPER_PATH, dir_.path().string()};
    KeeperArgs args{core_.pid(), "client", 7'000'000'000, dir_.path().string()};
    Result<KeeperLink> link = start_keeper(settings, out_.get(), err_.get(), pidfd.get(), args);
    ASSERT_TRUE(link) << link.error();
    link_ = std::move(link.value());
    ASSERT_TRUE(wait_until([&] { return keepers_of(core_.pid()).size() == 1; }));
  }

  void TearDown() override {
    core_.kill();
    core_.wait();
    // A keeper whose core ended while no panel was there waits with its last
    // words for the next panel: this one takes them.
    if (!link_.valid() && !wait_until([&] { return keepers_of(core_.pid()).empty(); }, 1500ms)) {
      take_last_words();
    }
    EXPECT_TRUE(wait_until([&] { return keepers_of(core_.pid()).empty(); }))
        << "a keeper outlived its core";
  }

  // The last words of the core (killed by SIGKILL) once it has ended.
  std::optional<TakenCore> take_last_words() {
    std::optional<TakenCore> taken;
    wait_until([&] {
      taken = take_over();
      return taken && taken->offer.ended;
    });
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
  ChildProcess core_;
  UniqueFd out_, err_;
  KeeperLink link_;
};

TEST_F(KeptCore, OutputGoesOnBeingReadAndTheNextPanelGetsTheCoreAndItsLines) {
  // While the panel is there the keeper offers nothing and reads nothing.
  const std::string seen = read_for(out_.get());
  ASSERT_NE(seen.find("tick 1\n"), std::string::npos) << seen;
  EXPECT_FALSE(take_over().has_value());
  const int last_seen = tick_number(seen.substr(0, seen.rfind('\n')));

  panel_goes();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(alive(core_.pid())) << "the core died with nobody reading its output";

  std::optional<TakenCore> taken = take_over();
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(confirm_takeover(*taken));
  EXPECT_EQ(taken->offer.pid, core_.pid());
  EXPECT_EQ(taken->offer.mode, "client");
  EXPECT_EQ(taken->offer.started_ns, 7'000'000'000);
  const std::vector<std::string>& kept = taken->lines;
  ASSERT_GE(kept.size(), 30u);
  // The kept lines go on from the panel's last one, with standard error's too.
  const auto first_out = std::find_if(kept.begin(), kept.end(),
                                      [](const std::string& l) { return l.starts_with("[OUT] "); });
  ASSERT_NE(first_out, kept.end());
  EXPECT_EQ(tick_number(*first_out), last_seen + 1) << *first_out;
  EXPECT_NE(std::find_if(kept.begin(), kept.end(),
                         [](const std::string& l) { return l.starts_with("[LOG] tock "); }),
            kept.end());
  int last_kept = 0;
  for (const std::string& line : kept) {
    if (line.starts_with("[OUT] ")) last_kept = tick_number(line);
  }
  // And the taken pipe goes on from the last kept line (a line the keeper had
  // only begun comes as its tail).
  const std::string after = taken->offer.stdout_tail + read_for(taken->stdout_pipe.get());
  ASSERT_TRUE(after.starts_with("tick " + std::to_string(last_kept + 1) + "\n")) << after;

  // A keeper that handed its core over is gone, its socket with it.
  EXPECT_TRUE(wait_until([&] { return keepers_of(core_.pid()).empty(); }));
  EXPECT_TRUE(dir_.names().empty());
  EXPECT_FALSE(take_over().has_value());
}

TEST_F(KeptCore, OfTwoPanelsAskingAtOnceExactlyOneGetsTheCore) {
  panel_goes();
  ASSERT_TRUE(wait_until([&] { return !dir_.names().empty(); }));
  std::atomic<int> taken{0};
  auto panel = [&] {
    TakeoverScan scan =
        take_over_kept_core(dir_.path().string(), ::geteuid(), [](const std::string&) {});
    if (scan.taken && confirm_takeover(*scan.taken)) ++taken;
  };
  std::thread first(panel), second(panel);
  first.join();
  second.join();
  EXPECT_EQ(taken.load(), 1);
}

TEST_F(KeptCore, AKeeperEndsWithItsCoreWhetherThePanelIsThereOrNot) {
  // Panel there: the core is stopped, the keeper goes (TearDown checks).
  core_.kill();
  core_.wait();
  EXPECT_TRUE(wait_until([&] { return keepers_of(core_.pid()).empty(); }));
  EXPECT_TRUE(dir_.names().empty());
}

// The core ends while no panel runs: the keeper keeps its exit status and
// last lines for the next panel, then ends and removes its socket.
TEST_F(KeptCore, AnOrphanedKeeperKeepsItsCoresLastWordsForTheNextPanel) {
  panel_goes();
  ASSERT_TRUE(wait_until([&] { return !dir_.names().empty(); }));
  std::this_thread::sleep_for(300ms);
  core_.kill();
  core_.wait();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(keepers_of(core_.pid()).size(), 1u) << "the last words went with the core";
  std::optional<TakenCore> words = take_last_words();
  ASSERT_TRUE(words);
  EXPECT_FALSE(words->pidfd.valid());
  ASSERT_FALSE(words->lines.empty());
  EXPECT_TRUE(words->lines.back().starts_with("[")) << words->lines.back();
  const auto status = words->offer.ended->wait_status;
  // Where the system keeps no record for others, it may be unknown.
  if (status) {
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  }
  EXPECT_TRUE(wait_until([&] { return keepers_of(core_.pid()).empty(); }));
  EXPECT_TRUE(dir_.names().empty());
}

// The panel takes the offer and dies before confirming (before its own
// keeper runs): the keeper reads on and the next panel gets the core.
TEST_F(KeptCore, APanelThatDiesBeforeConfirmingLeavesTheCoreKept) {
  panel_goes();
  ASSERT_TRUE(wait_until([&] { return !dir_.names().empty(); }));
  std::optional<TakenCore> first = take_over();
  ASSERT_TRUE(first);
  const int seen = last_tick(first->lines);
  first.reset();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(alive(core_.pid()));
  std::optional<TakenCore> second = take_over();
  ASSERT_TRUE(second);
  ASSERT_TRUE(confirm_takeover(*second));
  // What the keeper read after the first panel went is there too.
  EXPECT_GT(last_tick(second->lines), seen + 20);
  EXPECT_TRUE(wait_until([&] { return keepers_of(core_.pid()).empty(); }));
}

// A new login removes the runtime directory and makes it again: the keeper
// listens there again.
TEST_F(KeptCore, TheSocketComesBackWhenItsDirectoryIsMadeAgain) {
  panel_goes();
  ASSERT_TRUE(wait_until([&] { return !dir_.names().empty(); }));
  std::filesystem::remove_all(dir_.path());
  std::filesystem::create_directory(dir_.path());
  ASSERT_TRUE(wait_until([&] { return !dir_.names().empty(); }));
  std::optional<TakenCore> taken = take_over();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(confirm_takeover(*taken));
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
    KeeperSettings settings{KEEPER_PATH, dir.path().string()};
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
