// The stop and the watch of CoreSupervisor with real cores (the stand-in)
// and a loop whose clock the test moves: SIGTERM first, SIGKILL only after
// the grace, stops joining, refusals, ends noticed without any polling.
#include "vpn/core_supervisor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>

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
  // The page hears the stopped status at once, without polling. A start is
  // allowed at once.
  const auto statuses = sink_->payloads(kVpnStatusEvent);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], kRunningClient);
  const json stopped = json::parse(statuses[1]);
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["mode"], nullptr);
  EXPECT_TRUE(start_server("l", "t", "f", false).ok);
}

INSTANTIATE_TEST_SUITE_P(Table, EndNoticedAtOnce,
                         ::testing::Values(EndCase{"Exit3", "3", W_EXITCODE(3, 0)},
                                           EndCase{"Killed", nullptr, W_EXITCODE(0, SIGKILL)}),
                         [](const auto& info) { return info.param.name; });

// Until the watch has noticed the end and the core's readers have passed
// its last lines on; then the supervisor's check for them comes due.
void drain_end(FakeLoop& loop, const std::function<bool()>& readers_done) {
  for (int i = 0; i < 100 && loop.live_watches() > 0; ++i) loop.run_ready(50ms);
  ASSERT_TRUE(readers_done()) << "output readers still running";
  for (int i = 0; i < 100 && loop.live_timers() > 0; ++i) loop.advance(50ms);
}

struct EarlyEndCase {
  const char* name;
  const char* stderr_bytes;
  const char* exit_code;  // or nullptr: the test kills it
  std::string reason;     // after "The core ended after N s "
};

class EarlyEnd : public Supervised, public ::testing::WithParamInterface<EarlyEndCase> {};

// Why a core that fails at once ended is in the status and its event, with
// its last error line (standard output never counts), until the next start.
TEST_P(EarlyEnd, ReasonInTheStatusUntilTheNextStart) {
  const EarlyEndCase& c = GetParam();
  std::initializer_list<std::pair<const char*, std::string>> knobs = {
      {"FAKE_TARNO_STDOUT", "error: on standard output\n"},
      {"FAKE_TARNO_STDERR", c.stderr_bytes},
      {c.exit_code ? "FAKE_TARNO_EXIT" : "FAKE_TARNO_HANG", c.exit_code ? c.exit_code : "1"}};
  const pid_t pid = start_core_with(knobs);
  if (!c.exit_code) {
    // Killed once it has said its last words.
    ASSERT_TRUE(testing::wait_until([&] {
      const auto lines = logs();
      return std::find(lines.begin(), lines.end(), "[ERR] ERROR: second") != lines.end();
    }));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  }
  drain_end(loop_, [this] { return readers_done(); });

  const json now = json::parse(status());
  EXPECT_EQ(now["running"], false);
  const std::string text = now.value("early_end", "");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(The core ended after [0-9] s \(.*)"))) << text;
  EXPECT_EQ(text.substr(text.find(" s ") + 3), c.reason);
  // The last event says what get_status says; no event ever said running
  // beside the reason.
  const auto statuses = sink_->payloads(kVpnStatusEvent);
  EXPECT_EQ(statuses.back(), status());
  for (size_t i = 1; i < statuses.size(); ++i)
    EXPECT_EQ(json::parse(statuses[i])["running"], false) << statuses[i];

  ASSERT_TRUE(start_server("l", "t", "f", false).ok);
  EXPECT_FALSE(json::parse(status()).contains("early_end"));
  EXPECT_FALSE(json::parse(sink_->payloads(kVpnStatusEvent).back()).contains("early_end"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EarlyEnd,
    ::testing::Values(
        EarlyEndCase{"LastErrorLine",
                     "starting\nerror: authentication failed: unknown auth key\nbye\n", "1",
                     "(exit status 1): error: authentication failed: unknown auth key"},
        EarlyEndCase{"NoErrorLine", "starting\n", "3", "(exit status 3)"},
        EarlyEndCase{"Killed", "ERROR: first\nERROR: second\n", nullptr,
                     "(killed by signal 9): ERROR: second"}),
    [](const auto& info) { return info.param.name; });

// when_settled: once the core has run 10 s, or at the user's stop before
// that; never for a core that ended by itself first. (One core per test:
// each start adds its knobs to the environment.)
TEST_F(Supervised, SettledOnceAfterTenSecondsOfRunning) {
  int settled = 0;
  start_core_with({{"FAKE_TARNO_HANG", "1"}});
  supervisor_->when_settled([&settled] { ++settled; });
  loop_.advance(9s);
  EXPECT_EQ(settled, 0) << "not after 9 s";
  loop_.advance(1s);
  EXPECT_EQ(settled, 1) << "once after 10 s";
  std::optional<Reply> reply;
  stop(reply);
  answer(reply);
  EXPECT_EQ(settled, 1) << "the stop of a settled core says nothing more";
}

TEST_F(Supervised, SettledAtTheUsersStopBeforeTenSeconds) {
  int settled = 0;
  start_core_with({{"FAKE_TARNO_HANG", "1"}});
  supervisor_->when_settled([&settled] { ++settled; });
  loop_.advance(2s);
  std::optional<Reply> reply;
  stop(reply);
  answer(reply);
  EXPECT_EQ(settled, 1);
  loop_.advance(20s);
  EXPECT_EQ(settled, 1);
}

TEST_F(Supervised, NeverSettledWhenTheCoreEndsByItselfOrNothingRuns) {
  int settled = 0;
  supervisor_->when_settled([&settled] { ++settled; });  // nothing recorded
  const std::string gate = dir_.file("gate");
  start_core_with({{"FAKE_TARNO_AWAIT", gate}, {"FAKE_TARNO_EXIT", "1"}});
  supervisor_->when_settled([&settled] { ++settled; });
  std::ofstream(gate) << "go";
  drain_end(loop_, [this] { return readers_done(); });
  loop_.advance(20s);
  EXPECT_EQ(settled, 0);
}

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
  // It ended at once, how is unknown: no error line is read from a taken core.
  json now = json::parse(status());
  const std::string why = now.value("early_end", "");
  EXPECT_TRUE(
      std::regex_match(why, std::regex(R"(The core ended after [0-9] s \(exit status unknown\))")))
      << why;
  now.erase("early_end");
  EXPECT_EQ(now, json::parse(kStopped));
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
