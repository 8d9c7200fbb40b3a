// The stop and the watch of CoreSupervisor with real cores (the stand-in)
// and a loop whose clock the test moves: SIGTERM first, SIGKILL only after
// the grace, stops joining, refusals, ends noticed without any polling.
#include "vpn/core_supervisor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "base/limits.h"
#include "core_test_support.h"
#include "fake_loop.h"
#include "process/poll_loop.h"
#include "recording_observer.h"
#include "vpn/start_core.h"

namespace tarno {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Change;
using testing::CoreTest;
using testing::FakeLoop;
using testing::RecordingObserver;
using testing::ScopedEnv;

constexpr const char* kRunningClient = R"({"running":true,"mode":"client","uptime_secs":0})";

class Supervised : public CoreTest {
 protected:
  Supervised() {
    context_.observer = observer_;
    context_.supervisor = supervisor_;
  }

  void TearDown() override {
    std::optional<Reply> last;
    dispatch(context_, "stop_vpn", json::object(), [&](Reply r) { last = std::move(r); });
    answer(last);
    EXPECT_TRUE(readers_done()) << "output readers still running";
  }

  // stop_vpn through the dispatcher; the reply lands in `into`.
  void stop(std::optional<Reply>& into) {
    dispatch(context_, "stop_vpn", json::object(), [&into](Reply r) { into = std::move(r); });
  }

  // Runs the loop until `reply` has come, moving the fake clock on as well.
  void answer(std::optional<Reply>& reply) {
    for (int i = 0; i < 200 && !reply; ++i) {
      loop_.run_ready(20ms);
      if (!reply) loop_.advance(100ms);
    }
    ASSERT_TRUE(reply) << "the stop was never answered";
  }

  pid_t start_core_with(std::initializer_list<std::pair<const char*, std::string>> knobs) {
    for (const auto& [name, value] : knobs) envs_.emplace_back(name, value);
    const std::string report = dir_.file("report.json");
    std::filesystem::remove(report);
    envs_.emplace_back("FAKE_TARNO_REPORT", report);
    EXPECT_TRUE(start_client("s", "k", false).ok);
    return testing::read_report(report)["pid"].get<pid_t>();  // the core is set up by now
  }

  bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && !testing::reaped(pid); }

  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  FakeLoop loop_;
  std::shared_ptr<CoreSupervisor> supervisor_ =
      std::make_shared<CoreSupervisor>(state_, sink_, observer_, loop_);
  std::list<ScopedEnv> envs_;
};

TEST_F(Supervised, CoreThatCleansUpOnTermEndsBeforeTheGraceAndIsReaped) {
  const std::string cleaned = dir_.file("cleaned");
  const pid_t pid = start_core_with(
      {{"FAKE_TARNO_HANG", "1"}, {"FAKE_TARNO_ON_TERM", cleaned}, {"FAKE_TARNO_TERM_MS", "300"}});

  std::optional<Reply> reply;
  stop(reply);
  EXPECT_FALSE(reply) << "the reply waits for the core to end";
  EXPECT_EQ(status(), kRunningClient) << "running until the core has ended";
  EXPECT_EQ(sink_->payloads(kVpnStatusEvent), std::vector<std::string>{kRunningClient});

  // Real time only: the fake clock never reaches the grace.
  for (int i = 0; i < 100 && !reply; ++i) loop_.run_ready(50ms);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok) << reply->json;
  EXPECT_EQ(reply->json, "null");
  std::ifstream file(cleaned);
  std::string said;
  std::getline(file, said);
  EXPECT_EQ(said, "cleaned up") << "the core ran its own shutdown";
  EXPECT_TRUE(testing::reaped(pid));
  EXPECT_EQ(status(), kStopped);
  EXPECT_EQ(sink_->payloads(kVpnStatusEvent), std::vector<std::string>({kRunningClient, kStopped}));
  EXPECT_EQ(loop_.live_timers(), 0u) << "no SIGKILL left pending";
  EXPECT_EQ(observer_->changes(), std::vector<Change>({{"started", "client"}, {"stopped", ""}}));
}

TEST_F(Supervised, CoreThatIgnoresTermIsKilledAfterTheGraceAndStopsJoin) {
  const pid_t pid = start_core_with({{"FAKE_TARNO_HANG", "1"}, {"FAKE_TARNO_IGNORE_SIGNALS", "1"}});

  std::optional<Reply> first, second;
  stop(first);
  loop_.advance(1s);
  stop(second);  // joins the stop under way: no second SIGTERM, no second timer
  EXPECT_EQ(loop_.live_timers(), 1u);
  loop_.advance(limits::kStopGrace - 1s - 1ms);
  EXPECT_EQ(loop_.run_ready(200ms), 0);
  EXPECT_TRUE(alive(pid)) << "no SIGKILL before the grace is over";
  EXPECT_FALSE(first || second);
  EXPECT_EQ(status(), kRunningClient);

  loop_.advance(1ms);  // the whole grace since SIGTERM
  for (int i = 0; i < 100 && !(first && second); ++i) loop_.run_ready(50ms);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->ok && second->ok);
  EXPECT_TRUE(testing::reaped(pid));
  EXPECT_EQ(status(), kStopped);
  EXPECT_EQ(sink_->payloads(kVpnStatusEvent), std::vector<std::string>({kRunningClient, kStopped}))
      << "one stopped status for the one end";

  // Nothing runs now: a stop answers at once.
  std::optional<Reply> third;
  stop(third);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->ok);
  EXPECT_EQ(sink_->payloads(kVpnStatusEvent).back(), kStopped);
}

struct EndCase {
  const char* name;
  const char* exit_code;  // or nullptr: the test kills it
  int wait_status;
};

class EndNoticedAtOnce : public Supervised, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndNoticedAtOnce, WithoutAnyGetStatus) {
  const EndCase& c = GetParam();
  const std::string gate = dir_.file("gate");
  const pid_t pid =
      c.exit_code ? start_core_with({{"FAKE_TARNO_AWAIT", gate}, {"FAKE_TARNO_EXIT", c.exit_code}})
                  : start_core_with({{"FAKE_TARNO_HANG", "1"}});
  if (c.exit_code)
    std::ofstream(gate) << "go";
  else
    ASSERT_EQ(::kill(pid, SIGKILL), 0);

  for (int i = 0; i < 100 && loop_.live_watches() > 0; ++i) loop_.run_ready(50ms);
  EXPECT_TRUE(testing::reaped(pid)) << "reaped by the watch, not by get_status";
  EXPECT_EQ(observer_->changes(),
            std::vector<Change>({{"started", "client"}, {"ended", "client", c.wait_status}}));
  // The page hears nothing; it learns by polling. A start is allowed at once.
  EXPECT_EQ(sink_->payloads(kVpnStatusEvent), std::vector<std::string>{kRunningClient});
  EXPECT_TRUE(start_server("l", "t", "f", false).ok);
}

INSTANTIATE_TEST_SUITE_P(Table, EndNoticedAtOnce,
                         ::testing::Values(EndCase{"Exit3", "3", W_EXITCODE(3, 0)},
                                           EndCase{"Killed", nullptr, W_EXITCODE(0, SIGKILL)}),
                         [](const auto& info) { return info.param.name; });

// A core that is not our child: seen through its pidfd only.
TEST_F(Supervised, AdoptedCoreIsStoppedAndItsEndIsNoticedWithoutAStatus) {
  ScopedEnv hang("FAKE_TARNO_HANG", "1");
  const std::string cleaned = dir_.file("cleaned");
  ScopedEnv on_term("FAKE_TARNO_ON_TERM", cleaned);
  const std::string report = dir_.file("adopted.json");
  ScopedEnv report_env("FAKE_TARNO_REPORT", report);
  auto spawn_adopted = [&](ChildProcess* child) {
    std::filesystem::remove(report);
    EXPECT_EQ(ChildProcess::spawn(FAKE_TARNO_PATH, {"client"}, {}, child), 0);
    testing::read_report(report);  // its SIGTERM handler is in place
    // Handed over as another process would: a pidfd and the pid.
    return CoreProcess::adopted(CoreProcess::open_pidfd(child->pid()), child->pid());
  };

  const auto started_at = state_.now() - 75s;
  ChildProcess first;
  ASSERT_TRUE(adopt_core(sink_, state_, spawn_adopted(&first), "server", started_at,
                         observer_.get(), supervisor_.get())
                  .ok());
  EXPECT_EQ(status(), R"({"running":true,"mode":"server","uptime_secs":75})");
  EXPECT_EQ(json::parse(start_client("s", "k", false).json), "VPN is already running");
  std::optional<Reply> reply;
  stop(reply);
  for (int i = 0; i < 100 && !reply; ++i) loop_.run_ready(50ms);
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_TRUE(std::filesystem::exists(cleaned));
  EXPECT_TRUE(first.wait());  // its real parent reaps it

  ChildProcess second;
  ASSERT_TRUE(adopt_core(sink_, state_, spawn_adopted(&second), "client", state_.now(),
                         observer_.get(), supervisor_.get())
                  .ok());
  ASSERT_EQ(::kill(second.pid(), SIGKILL), 0);
  for (int i = 0; i < 100 && loop_.live_watches() > 0; ++i) loop_.run_ready(50ms);
  EXPECT_EQ(status(), kStopped);
  EXPECT_EQ(observer_->changes(), std::vector<Change>({{"started", "server"},
                                                       {"stopped", ""},
                                                       {"started", "client"},
                                                       {"ended", "client", -1}}));
  EXPECT_TRUE(second.wait());
}

// A core running as another user, which the panel may not signal: the stop
// fails at once with the system's reason, nothing waits, the record stays.
// Needs root, to start the core and then give up root in the child that
// plays the panel.
TEST(SupervisorRefused, CoreThatMayNotBeSignalledFailsTheStopAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a core of another user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScopedEnv hang("FAKE_TARNO_HANG", "1");
        ChildProcess root_core;
        if (ChildProcess::spawn(FAKE_TARNO_PATH, {"client"}, {}, &root_core) != 0) std::_Exit(10);
        CoreProcess core =
            CoreProcess::adopted(CoreProcess::open_pidfd(root_core.pid()), root_core.pid());
        // Root stays the saved id only, which gives no right to signal, so
        // root can be taken back to end the core afterwards.
        if (setresuid(65534, 65534, 0) != 0) std::_Exit(11);

        StateMutex state;
        auto sink = std::make_shared<testing::RecordingSink>();
        PollLoop loop;
        CoreSupervisor supervisor(state, sink, nullptr, loop);
        if (!adopt_core(sink, state, std::move(core), "client", state.now(), nullptr, &supervisor)
                 .ok())
          std::_Exit(12);
        std::optional<Result<void>> outcome;
        supervisor.stop([&](Result<void> r) { outcome = std::move(r); });
        const std::string expected = "Failed to stop tarno (pid " +
                                     std::to_string(root_core.pid()) +
                                     "): Operation not permitted (os error 1)";
        if (!outcome || outcome->ok() || outcome->error() != expected) {
          std::fprintf(stderr, "got: %s\n", outcome ? outcome->error().c_str() : "no answer yet");
          std::_Exit(13);
        }
        const bool still_running = !supervisor.stopping() && get_status(state).value().running;
        if (setresuid(0, 0, 0) != 0 || root_core.kill() != 0 || !root_core.wait()) std::_Exit(15);
        std::_Exit(still_running ? 0 : 14);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarno
