/*
 * Runs the start and stop commands against a fake core program and checks what that process
 * receives and what remains of it afterwards. A test first sets FAKE_TARNO_* variables, which tell
 * the fake core how to behave, and only then starts it, since a process gets its environment when
 * it is created. It then compares the core's JSON report, the recorded pid, the status and the
 * events in the sink with what it expects. Ends of processes are observed without reaping where
 * the code under test must do the reaping itself. The last tests call start_core directly, to make
 * the creation of reader threads fail.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/limits.h"
#include "core_test_support.h"
#include "vpn/start_core.h"

namespace tarno {
namespace {

using nlohmann::json;
using testing::CoreTest;
using testing::ScopedEnv;
using testing::wait_until;

// One row of the table: the JSON body of a command and the arguments it must turn into. The first
// entry of argv also serves as the mode expected in the status event, so argv must not be empty.
struct ArgvCase {
  const char* name;
  const char* command;  // "start_client" or "start_server"
  json body;
  std::vector<std::string> argv;  // as the core sees it, after its own path
  friend void PrintTo(const ArgvCase& c, std::ostream* os) { *os << c.name; }
};

class ArgumentVector : public CoreTest, public ::testing::WithParamInterface<ArgvCase> {};

TEST_P(ArgumentVector, ReachesTheCoreExactly) {
  const ArgvCase& c = GetParam();
  const std::string report = dir_.file("report.json");
  ScopedEnv report_env("FAKE_TARNO_REPORT", report);

  const Reply r = call(c.command, c.body);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");

  const json seen = testing::read_report(report);
  // The program's path comes first, then the row's arguments. ClientWithFlag thus expects seven
  // entries: the path, client, --server, s, --auth-key, k and --full-tunnel. Comparing whole
  // arrays also catches a value that was split, joined or dropped.
  std::vector<std::string> expected = {FAKE_TARNO_PATH};
  expected.insert(expected.end(), c.argv.begin(), c.argv.end());
  EXPECT_EQ(seen["argv"], json(expected));

  const std::string mode = c.argv[0];
  const std::string running = status_json({true, mode, 0});
  // Comparing the whole list checks the number of events too: one start announces itself exactly
  // once, with an uptime of 0.
  EXPECT_EQ(sink_->payloads(kVpnStatusEvent), std::vector<std::string>{running});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentVector,
    ::testing::Values(
        ArgvCase{"ClientWithoutFlag",
                 "start_client",
                 {{"server", "vpn.example.net:443"}, {"authKey", "tarno-k"}, {"fullTunnel", false}},
                 {"client", "--server", "vpn.example.net:443", "--auth-key", "tarno-k"}},
        ArgvCase{"ClientWithFlag",
                 "start_client",
                 {{"server", "s"}, {"authKey", "k"}, {"fullTunnel", true}},
                 {"client", "--server", "s", "--auth-key", "k", "--full-tunnel"}},
        ArgvCase{"ClientEmptyValuesStayArguments",
                 "start_client",
                 {{"server", ""}, {"authKey", ""}, {"fullTunnel", false}},
                 {"client", "--server", "", "--auth-key", ""}},
        ArgvCase{"ClientShellCharactersUntouched",
                 "start_client",
                 {{"server", R"(a b; rm -rf / $(x) "q")"},
                  {"authKey", " 'k' \\ `y` * "},
                  {"fullTunnel", true}},
                 {"client", "--server", R"(a b; rm -rf / $(x) "q")", "--auth-key", " 'k' \\ `y` * ",
                  "--full-tunnel"}},
        ArgvCase{"ServerWithoutFlag",
                 "start_server",
                 {{"listen", "0.0.0.0:443"},
                  {"tunIp", "10.77.0.1/24"},
                  {"keysFile", "/etc/tarno/keys.txt"},
                  {"nat", false}},
                 {"server", "--listen", "0.0.0.0:443", "--tun-ip", "10.77.0.1/24", "--keys-file",
                  "/etc/tarno/keys.txt"}},
        ArgvCase{"ServerWithFlag",
                 "start_server",
                 {{"listen", "l"}, {"tunIp", "t"}, {"keysFile", "f"}, {"nat", true}},
                 {"server", "--listen", "l", "--tun-ip", "t", "--keys-file", "f", "--nat"}},
        ArgvCase{
            "ServerEmptyAndSpecialValues",
            "start_server",
            {{"listen", ""}, {"tunIp", "$HOME && echo"}, {"keysFile", "a b\tc\n"}, {"nat", false}},
            {"server", "--listen", "", "--tun-ip", "$HOME && echo", "--keys-file", "a b\tc\n"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(CoreTest, CoreGetsNoColorAndTheInheritedEnvironment) {
  const std::string report = dir_.file("report.json");
  ScopedEnv report_env("FAKE_TARNO_REPORT", report);
  // The fake core reports the variables listed here by name, separated by commas, and gives null
  // for one that is not set.
  ScopedEnv listed("FAKE_TARNO_REPORT_ENV", "TARNO_TEST_INHERITED,TARNO_TEST_UNSET");
  ScopedEnv inherited("TARNO_TEST_INHERITED", "a=b c;\"d\"");
  // Removed explicitly, so that the null expected below does not depend on the environment the
  // tests were started from.
  ScopedEnv unset("TARNO_TEST_UNSET", std::nullopt);
  ScopedEnv no_color("NO_COLOR", "0");  // replaced, not duplicated

  ASSERT_TRUE(start_client("s", "k", false).ok);
  const json env = testing::read_report(report)["env"];
  // The comparison covers the whole object. The inherited value holds a space, an equals sign, a
  // semicolon and quotes, and must arrive byte for byte.
  EXPECT_EQ(env, json({{"NO_COLOR", "1"},
                       {"TARNO_TEST_INHERITED", "a=b c;\"d\""},
                       {"TARNO_TEST_UNSET", nullptr}}));
}

TEST_F(CoreTest, CoreHoldsOnlyItsStandardDescriptors) {
  // Descriptors of ours without close-on-exec, as a library might leave them.
  UniqueFd plain_file(::open("/dev/null", O_RDONLY));
  int fds[2];
  // Plain pipe sets no close-on-exec flag, so both ends would stay open in a new program. With the
  // file above, that makes three descriptors the core must not show in its report.
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd plain_read(fds[0]), plain_write(fds[1]);
  ASSERT_TRUE(plain_file.valid());

  const std::string report = dir_.file("report.json");
  ScopedEnv report_env("FAKE_TARNO_REPORT", report);
  ASSERT_TRUE(start_server("l", "t", "f", true).ok);

  // Descriptors 1 and 2 are the core's output streams. The sets are compared for equality, so one
  // stray descriptor or one lost stream fails the test.
  std::set<int> expected = {1, 2};
  // F_GETFD changes nothing and returns -1 if descriptor 0 is closed, as it may be when the tests
  // run without a standard input.
  if (::fcntl(0, F_GETFD) != -1) expected.insert(0);  // stdin is inherited when we have one
  EXPECT_EQ(testing::read_report(report)["fds"].get<std::set<int>>(), expected);
}

// A signal set of /proc/PID/status ("SigIgn", "SigBlk") without the C
// library's own signals 32 and 33, which posix_spawn leaves ignored on
// purpose (the new program's C library sets them up as it needs them).
std::optional<unsigned long long> signal_set(pid_t pid, const std::string& name) {
  // Signal n is bit n - 1 in these masks, so signal 32 is bit 31 and signal 33 is bit 32.
  constexpr unsigned long long kLibcSignals = (1ULL << 31) | (1ULL << 32);
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The mask is written in hexadecimal after a tab, which stoull skips. A line "SigIgn:
    // 0000000180000000" has just the two library bits set and so gives 0.
    if (line.starts_with(name + ":"))
      return std::stoull(line.substr(name.size() + 1), nullptr, 16) & ~kLibcSignals;
  }
  // An unreadable file or an absent field gives nullopt, which is not equal to 0, so a process
  // that is already gone cannot pass for one with empty sets.
  return std::nullopt;
}

// Restores the calling thread's signal mask and a disposition on scope exit.
class SignalStateGuard {
 public:
  // Given a null new value, both calls only read the current state. The guard must therefore be
  // constructed before the test changes a disposition or the mask.
  SignalStateGuard() {
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    sigaction(SIGINT, nullptr, &int_);
    sigaction(SIGHUP, nullptr, &hup_);
  }
  // A copy would put the saved state back a second time, perhaps after someone else has changed
  // it.
  SignalStateGuard(const SignalStateGuard&) = delete;
  SignalStateGuard& operator=(const SignalStateGuard&) = delete;
  ~SignalStateGuard() {
    sigaction(SIGINT, &int_, nullptr);
    sigaction(SIGHUP, &hup_, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  // The mask belongs to one thread, so the guard must be destroyed on the thread that made it. The
  // dispositions below belong to the whole process.
  sigset_t mask_;
  struct sigaction int_, hup_;
};

TEST_F(CoreTest, CoreRunsInASessionOfItsOwnWithTheDefaultSignalState) {
  // As a launcher may leave the panel: Ctrl-C and hang-up ignored, a signal blocked.
  SignalStateGuard restore;
  // Ignored signals and the blocked mask both survive exec. Unless the start resets them, the core
  // would inherit this state and, for one, stay deaf to SIGINT.
  ASSERT_NE(::signal(SIGINT, SIG_IGN), SIG_ERR);
  ASSERT_NE(::signal(SIGHUP, SIG_IGN), SIG_ERR);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);

  ScopedEnv hang("FAKE_TARNO_HANG", "1");
  const std::string report = dir_.file("report.json");
  ScopedEnv report_env("FAKE_TARNO_REPORT", report);
  ASSERT_TRUE(start_client("s", "k", false).ok);
  const pid_t pid = recorded_pid();
  testing::read_report(report);  // the core's own program runs by now

  // A process whose session id equals its own pid is the session leader. The same comparison with
  // the group id below shows that it leads its process group too.
  EXPECT_EQ(::getsid(pid), pid) << "the core leads a session of its own";
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_EQ(signal_set(pid, "SigIgn"), 0u);
  EXPECT_EQ(signal_set(pid, "SigBlk"), 0u);

  // Out of our process group, it is still ours to stop.
  EXPECT_TRUE(call("stop_vpn").ok);
  EXPECT_TRUE(testing::reaped(pid));
}

TEST_F(CoreTest, BareNameIsLookedUpOnPath) {
  std::filesystem::create_symlink(FAKE_TARNO_PATH, dir_.file("tarno"));
  // PATH may be unset, and a std::string must not be built from a null pointer, hence the
  // fallback.
  const std::string path = std::string(::getenv("PATH") ? ::getenv("PATH") : "");
  // The folder with the link goes in front, so the link is found before a tarno installed
  // elsewhere on the search path.
  ScopedEnv search_path("PATH", dir_.file("") + ":" + path);
  ScopedEnv bare("TARNO_BIN", "tarno");
  const std::string report = dir_.file("report.json");
  ScopedEnv report_env("FAKE_TARNO_REPORT", report);

  ASSERT_TRUE(start_client("s", "k", false).ok);
  // The core sees the name as configured, not the path at which the search found it.
  EXPECT_EQ(testing::read_report(report)["argv"][0], "tarno");
}

// client_first picks the mode of the first start; the second start uses the other one. Both orders
// are run, so a refusal cannot depend on which mode holds the record.
struct RefusalCase {
  const char* name;
  bool client_first;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class AlreadyRunning : public CoreTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AlreadyRunning, SecondStartIsRefusedAndFirstCoreUntouched) {
  // The first core has to keep running throughout, or the waitpid check at the end would find it
  // ended.
  ScopedEnv hang("FAKE_TARNO_HANG", "1");
  const bool client_first = GetParam().client_first;
  auto start = [&](bool client) {
    return client ? start_client("s", "k", true) : start_server("l", "t", "f", true);
  };

  ASSERT_TRUE(start(client_first).ok);
  const pid_t first = recorded_pid();
  const std::string status_before = status();

  const Reply second = start(!client_first);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(json::parse(second.json), "VPN is already running");
  // A repeat of the same mode is refused just the same.
  EXPECT_EQ(json::parse(start(client_first).json), "VPN is already running");

  // The recorded pid is still that of the first core, so the refused starts did not replace the
  // record.
  EXPECT_EQ(recorded_pid(), first);
  EXPECT_EQ(status(), status_before);
  int wstatus;
  // With WNOHANG, 0 means that the child exists and has not ended. An ended child would give its
  // pid, and one already reaped would give -1.
  EXPECT_EQ(::waitpid(first, &wstatus, WNOHANG), 0) << "the first core must still run";
  EXPECT_EQ(sink_->payloads(kVpnStatusEvent).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(BothWays, AlreadyRunning,
                         ::testing::Values(RefusalCase{"ClientThenServer", true},
                                           RefusalCase{"ServerThenClient", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(CoreTest, FailedCreationReportsPathAndSystemError) {
  // The file exists but gets mode 0644 below. Without an execute bit, running it fails with
  // EACCES, which is error 13, rather than with the error 2 of a path that does not exist.
  const std::string not_executable = dir_.file("plain-file");
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);

  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {dir_.file("missing/tarno"), "Failed to start tarno (" + dir_.file("missing/tarno") +
                                       "): No such file or directory (os error 2)"},
      {"", "Failed to start tarno (): No such file or directory (os error 2)"},
      {not_executable,
       "Failed to start tarno (" + not_executable + "): Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv bin("TARNO_BIN", c.path);
    // Both starts run while the list is built, before the first check. If the failed client start
    // left a record behind, the server start would answer that the VPN is already running instead
    // of giving the expected text.
    for (const Reply& r : {start_client("s", "k", false), start_server("l", "t", "f", false)}) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(json::parse(r.json), c.expected);
    }
    EXPECT_EQ(status(), kStopped);
  }
  // Six failed starts, two for each of the three paths, must not have announced any status.
  EXPECT_TRUE(sink_->events().empty());
}

struct NulCase {
  const char* name;
  const char* command;
  json body;
  const char* which;  // how the error names the argument
  friend void PrintTo(const NulCase& c, std::ostream* os) { *os << c.name; }
};

class NulInArgument : public CoreTest, public ::testing::WithParamInterface<NulCase> {};

// A C string ends at its first NUL: "a\u0000b" would reach the core as "a".
TEST_P(NulInArgument, IsRefusedAndNoCoreStarts) {
  const NulCase& c = GetParam();
  const std::string report = dir_.file("report.json");
  ScopedEnv report_env("FAKE_TARNO_REPORT", report);
  // Taken before the call, so that the later comparison shows a child the refused start left
  // behind, whatever children the test process had already.
  const std::set<pid_t> children_before = testing::child_pids();

  const Reply r = call(c.command, c.body);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json), std::string("Failed to start tarno (") + FAKE_TARNO_PATH +
                                     "): " + c.which + " contains a NUL character");
  EXPECT_EQ(status(), kStopped);
  EXPECT_EQ(testing::child_pids(), children_before);
  // The fake core writes this file when it runs, so its absence is a second sign that no core was
  // started.
  EXPECT_FALSE(std::filesystem::exists(report));
  EXPECT_TRUE(sink_->events().empty());
}

// The length is needed: built from the literal alone, the string would end at the NUL and hold
// just "a". With it the string has three bytes, and "tarno-" + kNul has nine.
const std::string kNul("a\0b", 3);

INSTANTIATE_TEST_SUITE_P(
    Table, NulInArgument,
    ::testing::Values(
        NulCase{"Server",
                "start_client",
                {{"server", kNul}, {"authKey", "k"}, {"fullTunnel", false}},
                "the --server value"},
        NulCase{"AuthKey",
                "start_client",
                {{"server", "s"}, {"authKey", "tarno-" + kNul}, {"fullTunnel", true}},
                "the --auth-key value"},
        NulCase{"Listen",
                "start_server",
                {{"listen", kNul}, {"tunIp", "t"}, {"keysFile", "f"}, {"nat", false}},
                "the --listen value"},
        NulCase{
            "TunIp",
            "start_server",
            {{"listen", "l"}, {"tunIp", std::string(1, '\0')}, {"keysFile", "f"}, {"nat", false}},
            "the --tun-ip value"},
        NulCase{"KeysFile",
                "start_server",
                {{"listen", "l"},
                 {"tunIp", "t"},
                 {"keysFile", json::parse(R"("/etc/tarno/keys.txt\u0000.bak")")},
                 {"nat", true}},
                "the --keys-file value"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CoreTest, CoreThatExitsAtOnceIsNoticedSilentlyByGetStatus) {
  // No scenario: the plausible core rejects an empty server address and exits.
  ASSERT_TRUE(start_client("", "k", false).ok);
  EXPECT_EQ(sink_->payloads(kVpnStatusEvent),
            std::vector<std::string>{R"({"running":true,"mode":"client","uptime_secs":0})"});
  const pid_t pid = recorded_pid();

  // Until get_status notices the end, the record still counts as running.
  siginfo_t info{};
  // WNOWAIT leaves the ended core unreaped, so that get_status is the one to collect it. With
  // WNOHANG, waitid also returns 0 while nothing has ended; si_pid, zeroed beforehand, tells the
  // two apart.
  ASSERT_TRUE(wait_until([&] {
    return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }));
  EXPECT_EQ(json::parse(start_server("l", "t", "f", false).json), "VPN is already running");

  EXPECT_EQ(status(), kStopped);
  EXPECT_TRUE(testing::reaped(pid));
  EXPECT_EQ(sink_->payloads(kVpnStatusEvent).size(), 1u) << "no event for a silent end";
  // The log lines come from reader threads, so the list is complete only after both have finished.
  ASSERT_TRUE(readers_done());
  EXPECT_EQ(logs(),
            std::vector<std::string>({
                "[ERR] error: empty server address",
                "[LOG] usage: tarno client --server ADDR --auth-key KEY [--full-tunnel]",
                "[LOG]        tarno server --listen ADDR --tun-ip CIDR --keys-file PATH [--nat]",
                "[LOG]        tarno keygen",
            }));
}

TEST_F(CoreTest, StopWithNothingRunningStillAnnouncesStopped) {
  for (int i = 0; i < 2; ++i) {
    // The body has a field the command does not know, which must be ignored. The second round
    // stops again, with just as little running.
    const Reply r = call("stop_vpn", {{"unrelated", 1}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, "null");
  }
  // Each of the two stops sends its own event, although the status does not change.
  EXPECT_EQ(sink_->payloads(kVpnStatusEvent), std::vector<std::string>(2, kStopped));
  EXPECT_EQ(status(), kStopped);
}

TEST_F(CoreTest, StopKillsAStubbornCoreAndReapsIt) {
  ScopedEnv hang("FAKE_TARNO_HANG", "1");
  // The core ignores SIGTERM, so only the SIGKILL at the end of the grace can end it.
  ScopedEnv stubborn("FAKE_TARNO_IGNORE_SIGNALS", "1");
  const std::string report = dir_.file("report.json");
  ScopedEnv report_env("FAKE_TARNO_REPORT", report);
  ASSERT_TRUE(start_server("l", "t", "f", false).ok);
  const pid_t pid = recorded_pid();
  ASSERT_GT(pid, 0);
  testing::read_report(report);  // it ignores SIGTERM by now

  // Without a loop of the caller's, the stop blocks: SIGTERM, the grace, then
  // SIGKILL.
  const auto before = std::chrono::steady_clock::now();
  const Reply r = call("stop_vpn");
  // The lower bound proves that the core was given its whole grace: a stop that sent SIGKILL at
  // once would return too early.
  EXPECT_GE(std::chrono::steady_clock::now() - before, limits::kStopGrace);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(testing::reaped(pid)) << "no zombie may be left";
  // A zombie keeps its folder in /proc until it is reaped, so this fails if the core was killed
  // but not waited for.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_EQ(status(), kStopped);
  EXPECT_EQ(
      sink_->payloads(kVpnStatusEvent),
      std::vector<std::string>({R"({"running":true,"mode":"server","uptime_secs":0})", kStopped}));

  // A start right after the stop succeeds.
  ASSERT_TRUE(start_client("s", "k", false).ok);
  EXPECT_EQ(status(), R"({"running":true,"mode":"client","uptime_secs":0})");
}

TEST_F(CoreTest, StopAfterTheCoreEndedByItselfReapsIt) {
  ScopedEnv exit_code("FAKE_TARNO_EXIT", "3");
  ASSERT_TRUE(start_client("s", "k", false).ok);
  const pid_t pid = recorded_pid();
  siginfo_t info{};
  // The core must have ended before the stop is called, while still waiting to be reaped; WNOWAIT
  // keeps it in that state.
  ASSERT_TRUE(wait_until([&] {
    return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }));

  EXPECT_TRUE(call("stop_vpn").ok);
  EXPECT_TRUE(testing::reaped(pid));
  // The stop announces the stopped status even though there was no running process left to end.
  EXPECT_EQ(sink_->payloads(kVpnStatusEvent).back(), kStopped);
  EXPECT_EQ(status(), kStopped);
}

// Reader threads that cannot be created: the new core must not survive, and
// the state must stay usable.
class ThreadFailure : public CoreTest {
 protected:
  // Calls start_core without the dispatcher, so that a test can supply its own way of starting
  // reader threads. Errors therefore come back as plain text and not as JSON, and an exception
  // reaches the caller.
  Result<void> start_with(const ThreadStarter& starter) {
    return start_core(sink_, state_, "client", {"client", "--server", "s", "--auth-key", "k"},
                      starter);
  }
  // Keeps the core from ending by itself. If it is gone after a failed start, the start must have
  // killed it.
  ScopedEnv hang_{"FAKE_TARNO_HANG", "1"};
};

TEST_F(ThreadFailure, OutOfThreadsFailsCleanly) {
  const std::set<pid_t> children_before = testing::child_pids();
  // With 1, no reader is running when the failure comes. With 2, the standard-output reader
  // already is, and it has to end as well.
  for (int fail_at : {1, 2}) {  // the standard-output reader, then the standard-error one
    SCOPED_TRACE(fail_at);
    int calls = 0;
    const Result<void> r = start_with([&](OutputReader&& reader) {
      // EAGAIN is what the system reports when it cannot create another thread. It is error 11 on
      // Linux, which the expected message shows.
      if (++calls == fail_at) throw std::system_error(EAGAIN, std::generic_category(), "thread");
      start_detached_thread(std::move(reader));
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("Failed to start tarno (") + FAKE_TARNO_PATH +
                             "): Resource temporarily unavailable (os error 11)");
    EXPECT_FALSE(state_.poisoned());
    EXPECT_EQ(status(), kStopped);
    EXPECT_EQ(testing::child_pids(), children_before) << "the core must be killed and reaped";
    EXPECT_TRUE(readers_done()) << "a reader already started must end with the core";
  }
  EXPECT_TRUE(sink_->events().empty());
  // The same state takes a normal start afterwards, so neither the lock nor a stale record stands
  // in the way.
  EXPECT_TRUE(start_client("s", "k", false).ok);
}

TEST_F(ThreadFailure, AnyOtherFaultPoisonsTheLockButLeavesNoCore) {
  const std::set<pid_t> children_before = testing::child_pids();
  // A logic_error is not a failure to create a thread, so start_core does not turn it into an
  // error result: it passes through and leaves the lock poisoned.
  EXPECT_THROW(start_with([](OutputReader&&) { throw std::logic_error("bug"); }), std::logic_error);
  EXPECT_TRUE(state_.poisoned());
  // The core was already created when the starter threw, so it has to be killed and reaped while
  // the exception is on its way out.
  EXPECT_EQ(testing::child_pids(), children_before);
  EXPECT_EQ(json::parse(call("get_status").json), kPoisonedLockError);
}

}  // namespace
}  // namespace tarno
