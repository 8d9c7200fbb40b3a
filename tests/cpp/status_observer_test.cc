// The VPN commands tell the status observer of every change they make, and
// of nothing else.
#include "vpn/status_observer.h"

#include <signal.h>
#include <sys/wait.h>

#include <mutex>
#include <ostream>

#include "core_test_support.h"
#include "recording_observer.h"

namespace tarno {
namespace {

using testing::Change;
using testing::CoreTest;
using testing::RecordingObserver;
using testing::ScopedEnv;
using testing::wait_until;

// The commands through the real dispatcher, with an observer in the context.
class Observed : public CoreTest {
 protected:
  // The default initializer of observer_ runs before this body, so the context gets a valid
  // pointer. The test and the commands then share one observer.
  Observed() { context_.observer = observer_; }

  // Waits until the recorded core has ended, without reaping it.
  void wait_for_core_to_end(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT matters here: if this wait reaped the core, the command under test could no longer
    // obtain its wait status.
    ASSERT_TRUE(wait_until([&] {
      return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }));
  }

  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
};

TEST_F(Observed, StartThenStopByRequest) {
  ScopedEnv hang("FAKE_TARNO_HANG", "1");
  ASSERT_TRUE(start_client("s", "k", false).ok);
  // Asking for the status of a running core must add nothing to the recorded changes, which the
  // full comparison below confirms.
  EXPECT_EQ(status(), R"({"running":true,"mode":"client","uptime_secs":0})");
  ASSERT_TRUE(call("stop_vpn").ok);
  ASSERT_TRUE(start_server("l", "t", "f", true).ok);
  ASSERT_TRUE(call("stop_vpn").ok);
  ASSERT_TRUE(call("stop_vpn").ok);  // nothing recorded: still a stop by request

  EXPECT_EQ(observer_->changes(), std::vector<Change>({{"started", "client"},
                                                       {"stopped", ""},
                                                       {"started", "server"},
                                                       {"stopped", ""},
                                                       {"stopped", ""}}));
}

TEST_F(Observed, RefusedAndFailedStartsChangeNothing) {
  ScopedEnv hang("FAKE_TARNO_HANG", "1");
  ASSERT_TRUE(start_client("s", "k", false).ok);
  EXPECT_FALSE(start_server("l", "t", "f", false).ok);  // already running
  ASSERT_TRUE(call("stop_vpn").ok);
  {
    ScopedEnv missing("TARNO_BIN", dir_.file("no-such-core"));
    EXPECT_FALSE(start_client("s", "k", false).ok);
  }
  // The refused server start and the start with a path that does not exist leave no trace: only
  // the successful start and the stop are listed.
  EXPECT_EQ(observer_->changes(), std::vector<Change>({{"started", "client"}, {"stopped", ""}}));
}

struct EndCase {
  const char* name;
  bool client;
  int signal;  // sent to the core, or 0 to let it exit with status 3
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class EndedByItself : public Observed, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndedByItself, NoticedByGetStatusOnceWithItsWaitStatus) {
  const EndCase& c = GetParam();
  // One variable sets the scene: a core that is to be killed must hang until the signal comes,
  // while the others exit by themselves with status 3.
  ScopedEnv scenario(c.signal ? "FAKE_TARNO_HANG" : "FAKE_TARNO_EXIT", c.signal ? "1" : "3");
  ASSERT_TRUE(c.client ? start_client("s", "k", false).ok : start_server("l", "t", "f", false).ok);
  const pid_t pid = recorded_pid();
  if (c.signal) {
    ASSERT_EQ(::kill(pid, c.signal), 0);
  }
  wait_for_core_to_end(pid);
  const std::string mode = c.client ? "client" : "server";
  EXPECT_EQ(observer_->changes(), std::vector<Change>({{"started", mode}}))
      << "the end is known only once get_status notices it";

  // The first call notices the end, reaps the core and tells the observer. The second finds no
  // record, so the list must stay at two changes.
  EXPECT_EQ(status(), kStopped);
  EXPECT_EQ(status(), kStopped);
  const auto changes = observer_->changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].kind, "ended");
  EXPECT_EQ(changes[1].mode, mode);
  // The observer gets the status in the form waitpid gives it, not a bare exit code. The W macros
  // are therefore needed to tell an exit with 3 from a death by signal.
  const int ws = changes[1].wait_status;
  if (c.signal) {
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == c.signal) << ws;
  } else {
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 3) << ws;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EndedByItself,
                         ::testing::Values(EndCase{"ClientExitStatus3", true, 0},
                                           EndCase{"ServerExitStatus3", false, 0},
                                           EndCase{"ClientKilledByTerm", true, SIGTERM},
                                           EndCase{"ServerKilledByKill", false, SIGKILL}),
                         [](const auto& info) { return info.param.name; });

// The core has exited with status 3, but no get_status came in between to notice it. The stop is
// then what closes the record, so the observer hears "stopped" and not "ended", and the later
// status call adds nothing.
TEST_F(Observed, StopAfterAnUnnoticedEndIsAStopByRequest) {
  ScopedEnv exit_code("FAKE_TARNO_EXIT", "3");
  ASSERT_TRUE(start_client("s", "k", false).ok);
  wait_for_core_to_end(recorded_pid());
  ASSERT_TRUE(call("stop_vpn").ok);
  EXPECT_EQ(status(), kStopped);
  EXPECT_EQ(observer_->changes(), std::vector<Change>({{"started", "client"}, {"stopped", ""}}));
}

}  // namespace
}  // namespace tarno
