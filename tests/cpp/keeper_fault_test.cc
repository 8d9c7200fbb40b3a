// Random faults around one kept core, seeded and repeatable: panels that come,
// take the core, die or stall, two panels at once, a keeper stopped or killed,
// the socket folder removed, a core that ends by itself or ignores SIGTERM.
// After every step: at most one core, a live core always has one reader (its
// panel, or its keeper answering), its numbered lines arrive in order without
// a gap, every end is told with its exit status, and the user's claim to a
// core refuses another panel while the core runs, whoever holds it.
//
// TARNO_KEEPER_FAULT_SEEDS (default 2) and TARNO_KEEPER_FAULT_STEPS (default
// 30) set the run's size; scripts/keeper-fault-soak.sh runs a long one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_probes.h"
#include "keeper/core_claim.h"
#include "keeper/keeper_launch.h"
#include "keeper/takeover.h"
#include "keeper/unix_socket.h"
#include "test_fixtures.h"
#include "text/small_file.h"

namespace tarno {
namespace {

using namespace std::chrono_literals;
using testing::parent_of;
using testing::running;
using testing::TempDir;
using testing::wait_until;

int env_count(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

bool is_keeper(pid_t pid) {
  if (pid <= 1) return false;
  const auto cmdline = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline && cmdline->find("tarno-gui-keeper") != std::string::npos;
}

enum class Step {
  kPanelDies,
  kPanelTakesOver,
  kTwoPanelsAtOnce,
  kPanelStallsOnTheOffer,
  kKeeperStopped,
  kKeeperKilled,
  kFolderRemoved,
  kCoreEnds,
  kCoreIgnoresTerm,
  kCount
};

const char* step_name(Step step) {
  static const char* const names[] = {"panel dies",
                                      "panel takes over",
                                      "two panels at once",
                                      "panel stalls on the offer",
                                      "keeper stopped",
                                      "keeper killed",
                                      "socket folder removed",
                                      "core ends by itself",
                                      "core ignores SIGTERM"};
  return names[static_cast<int>(step)];
}

// One user's tunnel under faults, the test playing every panel.
class FaultRun {
 public:
  explicit FaultRun(unsigned seed) : random_(seed) {}

  ~FaultRun() {
    // Whatever the outcome: no core and no keeper of this run is left.
    for (const pid_t pid : cores_) ::kill(pid, SIGKILL);
    for (const pid_t pid : keepers_) {
      if (!is_keeper(pid)) continue;
      ::kill(pid, SIGCONT);
      ::kill(pid, SIGKILL);
    }
    for (const pid_t pid : keepers_) wait_until([&] { return !running(pid); });
  }

  void run(int steps) {
    start_core();
    for (int i = 0; i < steps && !::testing::Test::HasFatalFailure(); ++i) {
      const Step step = static_cast<Step>(random_() % static_cast<unsigned>(Step::kCount));
      SCOPED_TRACE(std::string("step ") + std::to_string(i) + ": " + step_name(step));
      ++counts_[step];
      if (std::getenv("TARNO_KEEPER_FAULT_TRACE"))
        std::fprintf(stderr, "step %d: %s\n", i, step_name(step));
      apply(step);
      if (::testing::Test::HasFatalFailure()) return;
      check_invariants();
    }
  }

  const std::map<Step, int>& counts() const { return counts_; }

 private:
  void start_core() {
    testing::ScopedEnv env({{"FAKE_TARNO_TICK_MS", "10"},
                            {"FAKE_TARNO_IGNORE_SIGNALS",
                             ignore_term_ ? std::optional<std::string>("1") : std::nullopt}});
    // As a panel does: the claim first, a copy of it with the command line.
    Result<UniqueFd> claim = claim_core(dir_.path().string());
    ASSERT_TRUE(claim) << claim.error();
    claim_ = std::move(claim.value());
    folder_removed_ = false;
    int core_error = 0;
    LaunchFailure failure = LaunchFailure::kNone;
    Result<LaunchedCore> launched =
        launch_core_in_keeper(settings(), CoreLaunch{FAKE_TARNO_PATH, {"client"}},
                              KeeperArgs{0, "client", 1, dir_.path().string()}, &failure,
                              &core_error, kKeeperReadyMs, claim_.get());
    ASSERT_TRUE(launched) << launched.error();
    core_ = launched.value().pid;
    cores_.push_back(core_);
    keeper_ = parent_of(core_);
    keepers_.push_back(keeper_);
    pidfd_ = std::move(launched.value().pidfd);
    hold(std::move(launched.value().link), std::move(launched.value().stdout_pipe),
         std::move(launched.value().stderr_pipe), "");
    last_tick_ = 0;
    // Running its own code (signal dispositions set) once it has said something.
    ASSERT_TRUE(wait_until([&] {
      read_output();
      return last_tick_ > 0;
    })) << "the core said nothing";
  }

  KeeperSettings settings() const { return {KEEPER_PATH, dir_.path().string(), std::nullopt}; }

  void hold(KeeperLink link, UniqueFd out, UniqueFd err, std::string tail) {
    link_ = std::move(link);
    out_ = std::move(out);
    err_ = std::move(err);
    pending_ = std::move(tail);
  }

  bool panel_holds() const { return link_.valid(); }

  // What the panel's reader would do: every whole line, in order.
  void read_output() {
    if (!out_.valid()) return;
    char buffer[65536];
    // Standard error is read (as the panel does) but not followed.
    while (err_.valid() && wait_readable(err_.get(), 0) == 0 &&
           ::read(err_.get(), buffer, sizeof buffer) > 0) {
    }
    while (wait_readable(out_.get(), 0) == 0) {
      const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
      if (n <= 0) return;  // the core has gone: the keeper reports it
      take_bytes(std::string_view(buffer, static_cast<size_t>(n)));
    }
  }

  void take_bytes(std::string_view bytes) {
    pending_.append(bytes);
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      see_line(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
  }

  void see_line(const std::string& text) {
    if (!text.starts_with("tick ")) return;
    const int n = std::atoi(text.c_str() + 5);
    EXPECT_EQ(n, last_tick_ + 1) << "a line went missing or came twice";
    last_tick_ = n;
  }

  void panel_goes() {
    read_output();
    link_ = KeeperLink();
    out_.reset();
    err_.reset();
    pending_.clear();  // the keeper goes on with the line the panel began
    claim_.reset();    // a panel's death ends nothing
  }

  // A new panel takes the core: its lines go on from the last one seen.
  bool take_over() {
    TakeoverScan scan =
        take_over_kept_core(dir_.path().string(), ::geteuid(), [](const std::string&) {});
    if (!scan.taken) return false;
    TakenCore& taken = *scan.taken;
    if (taken.offer.ended) return false;  // last words: left for the end check
    for (const std::string& line : taken.lines) {
      if (line.starts_with("[OUT] ")) see_line(line.substr(6));
    }
    // Every keeper stays with the core and serves its taker.
    EXPECT_TRUE(taken.offer.keeper_stays);
    if (!confirm_takeover(taken)) return false;
    hold(KeeperLink(std::move(taken.link)), std::move(taken.stdout_pipe),
         std::move(taken.stderr_pipe), taken.offer.stdout_tail);
    claim_ = std::move(taken.claim);
    return true;
  }

  void take_over_until_held() {
    ASSERT_TRUE(wait_until([&] { return take_over(); })) << "no panel could take the core";
  }

  void apply(Step step) {
    read_output();
    // The keeper holding the core now: its parent, or the one given it.
    const pid_t keeper = keeper_;
    ASSERT_TRUE(is_keeper(keeper)) << keeper;
    switch (step) {
      case Step::kPanelDies:
        if (panel_holds()) panel_goes();
        break;
      case Step::kPanelTakesOver:
        if (!panel_holds()) take_over_until_held();
        break;
      case Step::kTwoPanelsAtOnce: {
        if (panel_holds()) panel_goes();
        ASSERT_TRUE(wait_until([&] { return !keeper_sockets(dir_.path().string()).empty(); }));
        std::optional<TakenCore> got[2];
        std::thread a([&] { got[0] = take_one(); });
        std::thread b([&] { got[1] = take_one(); });
        a.join();
        b.join();
        EXPECT_FALSE(got[0] && got[1]) << "two panels got the core";
        for (auto& g : got) {
          if (!g) continue;
          for (const std::string& line : g->lines) {
            if (line.starts_with("[OUT] ")) see_line(line.substr(6));
          }
          hold(KeeperLink(std::move(g->link)), std::move(g->stdout_pipe), std::move(g->stderr_pipe),
               g->offer.stdout_tail);
          claim_ = std::move(g->claim);
        }
        if (!panel_holds()) take_over_until_held();
        break;
      }
      case Step::kPanelStallsOnTheOffer: {
        if (panel_holds()) panel_goes();
        ASSERT_TRUE(wait_until([&] { return !keeper_sockets(dir_.path().string()).empty(); }));
        // Takes the offer and is stopped before confirming; then it dies.
        std::optional<TakenCore> stalled;
        wait_until([&] {
          stalled.reset();
          TakeoverScan scan =
              take_over_kept_core(dir_.path().string(), ::geteuid(), [](const std::string&) {});
          stalled = std::move(scan.taken);
          return stalled.has_value();
        });
        std::this_thread::yield();
        stalled.reset();
        break;
      }
      case Step::kKeeperStopped:
        ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
        read_output();
        ASSERT_EQ(::kill(keeper, SIGCONT), 0);
        break;
      case Step::kKeeperKilled:
        // Only while a panel reads: a panel replaces it (as the program does);
        // with none, nobody would read the core by design.
        if (!panel_holds()) break;
        ASSERT_EQ(::kill(keeper, SIGKILL), 0);
        ASSERT_TRUE(wait_until([&] { return !running(keeper); }));
        replace_keeper();
        break;
      case Step::kFolderRemoved:
        // A new login: the claim's file goes with the folder.
        folder_removed_ = true;
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directory(dir_.path());
        break;
      case Step::kCoreEnds:
        end_core(SIGTERM);
        break;
      case Step::kCoreIgnoresTerm:
        ignore_term_ = true;
        end_core(SIGTERM);  // the next core ignores SIGTERM and ends on SIGKILL
        ignore_term_ = false;
        break;
      case Step::kCount:
        break;
    }
  }

  std::optional<TakenCore> take_one() {
    TakeoverScan scan =
        take_over_kept_core(dir_.path().string(), ::geteuid(), [](const std::string&) {});
    if (!scan.taken || scan.taken->offer.ended) return std::nullopt;
    if (!confirm_takeover(*scan.taken)) return std::nullopt;
    return std::move(scan.taken);
  }

  // The program's answer to a keeper that died under a running core: a
  // keeper given the running core (not its parent: the status is then
  // unknown, which the end check allows for).
  void replace_keeper() {
    KeeperArgs args{core_, "client", 1, dir_.path().string()};
    Result<KeeperLink> link =
        start_keeper(settings(), out_.get(), err_.get(), pidfd_.get(), args, claim_.get());
    ASSERT_TRUE(link) << link.error();
    link_ = std::move(link.value());
    keepers_.push_back(0);
    replaced_ = true;
    // Found by its command line later, for the final clean-up.
    wait_until([&] {
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (std::find(keepers_.begin(), keepers_.end(), pid) != keepers_.end()) continue;
        const auto cmdline = read_small_file(entry.path() / "cmdline");
        if (cmdline && cmdline->find("tarno-gui-keeper") != std::string::npos &&
            cmdline->find(std::string("--pid") + '\0' + std::to_string(core_) + '\0') !=
                std::string::npos) {
          keepers_.back() = keeper_ = pid;
          return true;
        }
      }
      return false;
    });
  }

  void end_core(int signal) {
    const bool ignores = ignore_term_;
    if (ignores) {
      // Restart with a core that ignores SIGTERM, then end it.
      finish_core(SIGKILL);
      start_core();
      ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0), 0);
      // Ignored: it runs on.
      read_output();
      ASSERT_TRUE(running(core_)) << "a core that ignores SIGTERM ended on it";
      finish_core(SIGKILL);
      ignore_term_ = false;
    } else {
      finish_core(signal);
    }
    start_core();
  }

  // Ends the core with `signal` and checks that the end is told with that
  // status: to the panel that holds it, or as last words to the next one.
  void finish_core(int signal) {
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0), 0)
        << "the core had ended: " << std::strerror(errno);
    std::optional<int> status;
    bool told = false;
    if (panel_holds()) {
      ASSERT_TRUE(wait_until([&] {
        read_output();
        const KeeperLink::Word word = link_.read_word(&status);
        told = word == KeeperLink::Word::kCoreEnded;
        return word != KeeperLink::Word::kNothingYet;
      })) << "no word from the keeper; core running "
          << running(core_) << ", its parent " << parent_of(core_) << " running "
          << running(parent_of(core_)) << ", replaced " << replaced_;
      read_output();
      panel_goes();
    } else {
      std::optional<TakenCore> words;
      ASSERT_TRUE(wait_until([&] {
        words.reset();
        TakeoverScan scan =
            take_over_kept_core(dir_.path().string(), ::geteuid(), [](const std::string&) {});
        words = std::move(scan.taken);
        return words && words->offer.ended;
      })) << "the core's end was not kept";
      for (const std::string& line : words->lines) {
        if (line.starts_with("[OUT] ")) see_line(line.substr(6));
      }
      status = words->offer.ended->wait_status;
      told = true;
      EXPECT_TRUE(confirm_takeover(*words));
    }
    EXPECT_TRUE(told) << "the end was not told";
    // The keeper ended the claim with the core, whoever holds a copy.
    EXPECT_TRUE(wait_until([&] { return !claimed_elsewhere(); })) << "the claim outlived its core";
    end_claim(claim_);
    if (!replaced_) {
      ASSERT_TRUE(status.has_value()) << "the end came without its exit status";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status;
    }
    replaced_ = false;
    ASSERT_TRUE(wait_until([&] { return !running(core_); }));
    for (const pid_t k : keepers_) {
      if (k > 0) {
        EXPECT_TRUE(wait_until([&] { return !running(k); })) << "a keeper outlived its core";
      }
    }
  }

  // Whether another panel would be refused the claim.
  bool claimed_elsewhere() const {
    Result<UniqueFd> other = claim_core(dir_.path().string());
    return !other && other.error() == kClaimedByAnotherPanel;
  }

  void check_invariants() {
    read_output();
    int live = 0;
    for (const pid_t pid : cores_) live += running(pid) ? 1 : 0;
    EXPECT_LE(live, 1) << "a second core runs";
    if (!running(core_)) return;
    if (!folder_removed_) {
      EXPECT_TRUE(claimed_elsewhere()) << "a second panel could start a core";
    }
    if (panel_holds()) return;  // the panel reads it
    // Otherwise its keeper answers within a few seconds (the folder may have
    // just been made again).
    EXPECT_TRUE(wait_until([&] {
      for (const KeeperSocket& socket : keeper_sockets(dir_.path().string())) {
        bool stale = false;
        if (peek_offer(socket.path, ::geteuid(), &stale, deadline_in(500))) return true;
      }
      return false;
    })) << "a live core has no reader";
  }

  std::mt19937 random_;
  TempDir dir_;
  pid_t core_ = 0;
  pid_t keeper_ = 0;
  UniqueFd pidfd_;
  KeeperLink link_;
  UniqueFd out_;
  UniqueFd err_;
  std::string pending_;
  int last_tick_ = 0;
  bool ignore_term_ = false;
  bool replaced_ = false;
  UniqueFd claim_;  // the panel's copy of the claim, while it holds the core
  bool folder_removed_ = false;
  std::vector<pid_t> cores_;
  std::vector<pid_t> keepers_;
  std::map<Step, int> counts_;
};

TEST(KeeperFaults, RandomFaultsKeepOneReadCoreAndTellEveryEnd) {
  const int seeds = env_count("TARNO_KEEPER_FAULT_SEEDS", 2);
  const int steps = env_count("TARNO_KEEPER_FAULT_STEPS", 30);
  const int first_seed = env_count("TARNO_KEEPER_FAULT_FIRST_SEED", 1);
  std::map<Step, int> total;
  for (int seed = first_seed; seed < first_seed + seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    FaultRun run(static_cast<unsigned>(seed));
    run.run(steps);
    for (const auto& [step, count] : run.counts()) total[step] += count;
    if (HasFatalFailure()) return;
  }
  std::ostringstream figures;
  figures << seeds << " seeds x " << steps << " steps;";
  for (const auto& [step, count] : total) figures << " " << step_name(step) << ": " << count << ";";
  RecordProperty("faults", figures.str());
  std::printf("keeper faults: %s\n", figures.str().c_str());
}

}  // namespace
}  // namespace tarno
