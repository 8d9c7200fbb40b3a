// The reconnection cycle with a fake clock and a fake timer: the back-off,
// its reset after a steady run, the ways a cycle ends, and one notice per drop.
#include "vpn/reconnector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "recording_sink.h"

namespace tarno {
namespace {

using std::chrono::seconds;
using Schedule = ReconnectSchedule;
// The back-off's figures, from their one home.
constexpr MonotonicClock::duration kFirst = Schedule::kFirstWait;
constexpr int kMostTries = Schedule::kMostFailedTries;
// A try that ran just too short to count, and one that ran long enough.
constexpr MonotonicClock::duration kQuickTry = Schedule::kFailedTryRun - seconds(1);
constexpr MonotonicClock::duration kGoodTry = Schedule::kFailedTryRun;

std::string stopped_text(const std::string& why) {
  return "Reconnection stopped after " + std::to_string(kMostTries) + " failed tries: " + why;
}
using Args = std::vector<std::string>;

const Args kClientArgs = {"client", "--server", "s:1", "--auth-key", "k", "--full-tunnel"};

// What the rest of the program would see: the next observer and the view.
class Recorder : public StatusObserver, public ReconnectView {
 public:
  void core_started(std::string_view mode, std::span<const std::string>) override {
    seen.push_back("started " + std::string(mode));
  }
  void core_stopped() override { seen.push_back("stopped"); }
  void core_ended(std::string_view mode, std::optional<int> wait_status) override {
    seen.push_back("ended " + std::string(mode) + " " + std::to_string(wait_status.value_or(-1)));
  }
  void reconnect_waiting(MonotonicClock::time_point, const std::optional<DropNotice>& n) override {
    seen.push_back(n ? "drop " + n->mode + " " + std::to_string(n->wait_status.value_or(-1))
                     : "waiting");
  }
  void reconnect_over() override { seen.push_back("over"); }
  void connection_failed(const std::string& text, bool notify_when_shown) override {
    seen.push_back((notify_when_shown ? "failed! " : "failed ") + text);
  }

  std::vector<std::string> seen;
};

class ReconnectorTest : public ::testing::Test {
 protected:
  ReconnectorTest() {
    Reconnector::Hooks hooks;
    hooks.now = [this] { return now_; };
    hooks.arm = [this](MonotonicClock::duration wait, std::function<void()> fire) {
      armed_wait_ = wait;
      fire_ = std::move(fire);
    };
    hooks.disarm = [this] {
      armed_wait_.reset();
      fire_ = nullptr;
    };
    hooks.restart = [this](const std::string& mode, const Args& args, StatusObserver* observer,
                           std::function<void(Result<void>)> done) {
      restarts_.push_back(args);
      auto answer = [this, mode, args, observer, done = std::move(done)] {
        if (!restart_succeeds_) return done(Error{"Failed to start tarno (x): gone"});
        observer->core_started(mode, args);
        done({});
      };
      if (defer_restart_) {
        deferred_restart_ = std::move(answer);
      } else {
        answer();
      }
    };
    hooks.last_error_line = [this](std::function<void(std::optional<std::string>)> then) {
      if (defer_line_) {
        deferred_line_ = std::move(then);
      } else {
        then(error_line_);
      }
    };
    reconnector_ = std::make_shared<Reconnector>(std::move(hooks), sink_, recorder_, recorder_);
    reconnector_->set_enabled(true);
  }

  void user_starts(const Args& args = kClientArgs) { reconnector_->core_started(args[0], args); }
  void run_for(MonotonicClock::duration d) { now_ += d; }

  // The core ends by itself; returns the wait armed for the next try.
  std::optional<MonotonicClock::duration> core_ends(int wait_status = 3 << 8) {
    reconnector_->core_ended("client", wait_status);
    return armed_wait_;
  }

  // Lets the armed wait pass and fires the timer, as the main loop would.
  void timer_fires() {
    ASSERT_TRUE(fire_) << "no try armed";
    now_ += *armed_wait_;
    auto fire = std::move(fire_);
    armed_wait_.reset();
    fire();
  }

  std::optional<std::uint64_t> in_secs() {
    const auto j = nlohmann::json::parse(reconnector_->reconnect_json());
    if (j["in_secs"].is_null()) return std::nullopt;
    return j["in_secs"].get<std::uint64_t>();
  }

  std::optional<std::string> failure() {
    const auto j = nlohmann::json::parse(reconnector_->reconnect_json());
    if (j["failure"].is_null()) return std::nullopt;
    return j["failure"].get<std::string>();
  }

  // After the user's core ended: `n` tries, each running `each` before it ends.
  void tries_end(int n, MonotonicClock::duration each, int wait_status = 1 << 8) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(fire_) << "no try armed before try " << i + 1;
      timer_fires();
      run_for(each);
      core_ends(wait_status);
    }
  }

  MonotonicClock::time_point now_{seconds(1000)};
  std::optional<MonotonicClock::duration> armed_wait_;
  std::function<void()> fire_;
  std::vector<Args> restarts_;
  bool restart_succeeds_ = true;
  // The start's answer held back, as a slow keeper holds it.
  bool defer_restart_ = false;
  std::function<void()> deferred_restart_;
  std::optional<std::string> error_line_;
  bool defer_line_ = false;
  std::function<void(std::optional<std::string>)> deferred_line_;
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<Reconnector> reconnector_;
};

TEST_F(ReconnectorTest, BacksOffDoublingUpToTheLongestWaitWithOneNoticePerDrop) {
  static_assert(kGoodTry < Schedule::kSteadyRun, "a good try must not count as a steady run");
  user_starts();
  std::vector<MonotonicClock::duration> waits, expected;
  MonotonicClock::duration doubled = kFirst;
  while (expected.size() < 3 || expected[expected.size() - 3] != Schedule::kLongestWait) {
    expected.push_back(std::min(doubled, Schedule::kLongestWait));
    doubled *= 2;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    // Each try runs long enough not to count as failed, far from a steady run.
    run_for(kGoodTry);
    const auto wait = core_ends();
    ASSERT_TRUE(wait);
    waits.push_back(*wait);
    timer_fires();
  }
  EXPECT_EQ(waits, expected);
  const int tries = static_cast<int>(expected.size());
  // Every try repeats the user's command line.
  EXPECT_EQ(restarts_, std::vector<Args>(tries, kClientArgs));
  // One notice for the drop; the rest of the desktop never hears "ended".
  EXPECT_EQ(std::count(recorder_->seen.begin(), recorder_->seen.end(), "drop client 768"), 1);
  EXPECT_EQ(std::count(recorder_->seen.begin(), recorder_->seen.end(), "waiting"), tries - 1);
  for (const auto& s : recorder_->seen) EXPECT_NE(s.rfind("ended", 0), 0u) << s;
}

TEST_F(ReconnectorTest, ASteadyRunStartsTheWaitAgainAsANewDrop) {
  user_starts();
  for (int i = 0; i < 3; ++i) {  // the first wait, twice and four times it
    run_for(seconds(1));
    core_ends();
    timer_fires();
  }
  run_for(Schedule::kSteadyRun - seconds(1));  // not yet steady: the back-off goes on, same drop
  EXPECT_EQ(core_ends(), std::min<MonotonicClock::duration>(8 * kFirst, Schedule::kLongestWait));
  timer_fires();
  run_for(Schedule::kSteadyRun);  // steady: the next end is a new drop
  EXPECT_EQ(core_ends(), kFirst);
  std::vector<std::string> notices;
  for (const auto& s : recorder_->seen)
    if (s.rfind("drop", 0) == 0) notices.push_back(s);
  EXPECT_EQ(notices.size(), 2u);
}

TEST_F(ReconnectorTest, TheCountdownForThePageAndItsEvents) {
  user_starts();
  core_ends();
  timer_fires();  // the 1 s try, which runs
  core_ends();    // the 2 s wait
  EXPECT_EQ(in_secs(), 2u);
  run_for(std::chrono::milliseconds(500));
  EXPECT_EQ(in_secs(), 2u);  // rounded up: "Reconnecting in 2 s"
  run_for(std::chrono::milliseconds(600));
  EXPECT_EQ(in_secs(), 1u);
  timer_fires();
  EXPECT_EQ(in_secs(), std::nullopt);
  EXPECT_EQ(sink_->payloads(kVpnReconnectEvent),
            (std::vector<std::string>{
                R"({"in_secs":1,"failure":null})", R"({"in_secs":null,"failure":null})",
                R"({"in_secs":2,"failure":null})", R"({"in_secs":null,"failure":null})"}));
}

// Each way a waiting cycle ends: no try follows, the page and the view hear
// that it is over, and a timer that fires late starts nothing.
TEST_F(ReconnectorTest, EndsOfTheCycle) {
  const std::vector<std::pair<std::string, std::function<void(Reconnector&)>>> ends = {
      {"Disconnect", [](Reconnector& r) { r.core_stopped(); }},
      {"Quit", [](Reconnector& r) { r.cancel(); }},
      {"switched off", [](Reconnector& r) { r.set_enabled(false); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    reconnector_->set_enabled(true);
    restarts_.clear();
    user_starts();
    core_ends();
    auto stale = fire_;
    end(*reconnector_);
    EXPECT_FALSE(armed_wait_);
    EXPECT_EQ(recorder_->seen.back(), name == "Disconnect" ? "stopped" : "over");
    EXPECT_EQ(sink_->payloads(kVpnReconnectEvent).back(), R"({"in_secs":null,"failure":null})");
    EXPECT_EQ(in_secs(), std::nullopt);
    stale();
    EXPECT_TRUE(restarts_.empty());
  }
}

TEST_F(ReconnectorTest, AStartByTheUserEndsTheCycleAndIsRepeatedFromThenOn) {
  user_starts();
  core_ends();
  core_ends();  // a second, quick end of the same drop would wait 2 s
  const Args server = {"server", "--listen", "l", "--tun-ip", "t", "--keys-file", "f"};
  user_starts(server);
  EXPECT_FALSE(armed_wait_);
  EXPECT_EQ(core_ends(), kFirst);  // back at the start, a new drop
  timer_fires();
  EXPECT_EQ(restarts_, std::vector<Args>{server});
  EXPECT_EQ(std::count(recorder_->seen.begin(), recorder_->seen.end(), "drop client 768"), 2);
}

TEST_F(ReconnectorTest, ATryThatCannotStartWaitsLongerWithoutANotice) {
  user_starts();
  core_ends();
  restart_succeeds_ = false;
  timer_fires();
  EXPECT_EQ(armed_wait_, 2 * kFirst);
  timer_fires();
  EXPECT_EQ(armed_wait_, 4 * kFirst);
  restart_succeeds_ = true;
  timer_fires();
  EXPECT_FALSE(armed_wait_);
  EXPECT_EQ(restarts_.size(), 3u);
  EXPECT_EQ(std::count(recorder_->seen.begin(), recorder_->seen.end(), "drop client 768"), 1);
}

// The timer's thread does not wait for a slow start: the try returns at
// once, nothing is due meanwhile, and the late answer counts as the answer
// at once would have (a failure waits longer, a success ends the waiting).
TEST_F(ReconnectorTest, ATryWhoseStartAnswersLaterCountsWhenTheAnswerComes) {
  for (const bool succeeds : {false, true}) {
    SCOPED_TRACE(succeeds);
    user_starts();
    core_ends();
    defer_restart_ = true;
    restart_succeeds_ = succeeds;
    timer_fires();
    ASSERT_TRUE(deferred_restart_) << "the start was not asked for";
    EXPECT_FALSE(armed_wait_) << "a try was armed while the start is under way";
    std::exchange(deferred_restart_, nullptr)();
    if (succeeds) {
      EXPECT_FALSE(armed_wait_);
      EXPECT_FALSE(in_secs());
    } else {
      EXPECT_EQ(armed_wait_, 2 * kFirst);
    }
    defer_restart_ = false;
    restart_succeeds_ = true;
    reconnector_->core_stopped();
  }
}

TEST_F(ReconnectorTest, TheMostQuickFailedTriesInARowStopTheCycleWithTheReason) {
  const struct {
    const char* name;
    std::optional<std::string> error_line;
    int wait_status;
    std::string why;
  } cases[] = {
      {"the exit status and the core's last error line", "error: auth key rejected", 1 << 8,
       "exit status 1: error: auth key rejected"},
      {"the signal and the core's last error line", "error: gone", 15,
       "killed by signal 15: error: gone"},
      {"no error line: the exit status", std::nullopt, 3 << 8, "exit status 3"},
      {"no error line: the signal", std::nullopt, 9, "killed by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    error_line_ = c.error_line;
    restarts_.clear();
    recorder_->seen.clear();
    user_starts();
    run_for(5 * Schedule::kSteadyRun);  // the user's own core ran well; it does not count
    core_ends();
    tries_end(kMostTries - 1, kQuickTry);
    EXPECT_TRUE(armed_wait_) << "one failed try short of the most still waits";
    tries_end(1, kQuickTry, c.wait_status);

    const std::string text = stopped_text(c.why);
    EXPECT_EQ(restarts_.size(), static_cast<size_t>(kMostTries));
    EXPECT_FALSE(armed_wait_);
    EXPECT_EQ(in_secs(), std::nullopt);
    EXPECT_EQ(failure(), text);
    EXPECT_EQ(recorder_->seen.back(), "failed! " + text);
    EXPECT_EQ(sink_->payloads(kVpnReconnectEvent).back(),
              nlohmann::ordered_json({{"in_secs", nullptr}, {"failure", text}}).dump());
    // Shown until the next Connect, which ends it.
    run_for(seconds(600));
    EXPECT_EQ(failure(), text);
    user_starts();
    EXPECT_EQ(failure(), std::nullopt);
    EXPECT_EQ(sink_->payloads(kVpnReconnectEvent).back(), R"({"in_secs":null,"failure":null})");
    reconnector_->core_stopped();
  }
}

TEST_F(ReconnectorTest, OnlyTriesInARowCount) {
  user_starts();
  core_ends();
  tries_end(kMostTries - 1, seconds(1));
  tries_end(1, kGoodTry);  // ran long enough: the count starts over
  tries_end(kMostTries - 1, seconds(1));
  EXPECT_TRUE(armed_wait_);
  EXPECT_EQ(failure(), std::nullopt);
  // Tries that cannot start a core fail too, with the start's error as the reason.
  restart_succeeds_ = false;
  timer_fires();
  EXPECT_FALSE(armed_wait_);
  EXPECT_EQ(failure(), stopped_text("Failed to start tarno (x): gone"));
}

TEST_F(ReconnectorTest, DisconnectEndsTheFailureAndALateReasonIsDropped) {
  defer_line_ = true;
  user_starts();
  core_ends();
  tries_end(kMostTries, seconds(1));
  ASSERT_TRUE(deferred_line_) << "the reason is asked for";
  EXPECT_FALSE(armed_wait_);
  // The user starts again before the last line is in: that old cycle says nothing.
  user_starts();
  deferred_line_("error: too late");
  EXPECT_EQ(failure(), std::nullopt);

  core_ends();
  tries_end(kMostTries, seconds(1));
  deferred_line_("error: rejected");
  EXPECT_EQ(failure(), stopped_text("exit status 1: error: rejected"));
  reconnector_->core_stopped();  // Disconnect
  EXPECT_EQ(failure(), std::nullopt);
  EXPECT_EQ(recorder_->seen.back(), "stopped");
  EXPECT_EQ(sink_->payloads(kVpnReconnectEvent).back(), R"({"in_secs":null,"failure":null})");
}

TEST_F(ReconnectorTest, AFailedConnectAtStartIsKeptUntilTheNextStart) {
  reconnector_->report_failure("Connect at start failed: gone");
  EXPECT_EQ(failure(), "Connect at start failed: gone");
  // The view notifies only while the window is hidden.
  EXPECT_EQ(recorder_->seen.back(), "failed Connect at start failed: gone");
  user_starts();
  EXPECT_EQ(failure(), std::nullopt);
}

TEST_F(ReconnectorTest, OffItPassesTheEndOnAndStartsNothing) {
  reconnector_->set_enabled(false);
  user_starts();
  EXPECT_FALSE(core_ends());
  EXPECT_EQ(recorder_->seen, (std::vector<std::string>{"started client", "ended client 768"}));
  EXPECT_TRUE(sink_->payloads(kVpnReconnectEvent).empty());
}

// Before any start, for a core taken over from another process, and after a
// Disconnect (which forgets the command line and its auth key): an end
// passes on and starts nothing.
TEST_F(ReconnectorTest, NothingToRepeatWithoutACommandLine) {
  const std::vector<std::pair<std::string, std::function<void(Reconnector&)>>> befores = {
      {"no start", [](Reconnector&) {}},
      {"taken over", [](Reconnector& r) { r.core_started("client", {}); }},
      {"Disconnect",
       [](Reconnector& r) {
         r.core_started("client", kClientArgs);
         r.core_stopped();
       }},
  };
  for (const auto& [name, before] : befores) {
    SCOPED_TRACE(name);
    before(*reconnector_);
    recorder_->seen.clear();
    EXPECT_FALSE(core_ends());
    EXPECT_EQ(recorder_->seen, std::vector<std::string>{"ended client 768"});
    EXPECT_TRUE(restarts_.empty());
  }
}

}  // namespace
}  // namespace tarno
