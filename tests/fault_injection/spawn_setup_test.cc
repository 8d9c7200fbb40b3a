// Each call that prepares a child process can fail. This binary interposes the
// C library's set-up calls (the definitions below take the place of libc's for
// the whole program) and makes one of them fail at a time: the start must then
// fail as a failed process creation, with no core started and nothing leaked.
// It also interposes getenv, to look at the state lock while a start locates
// its core.

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "core_test_support.h"
#include "keys/generate_key.h"
#include "text/os_error.h"
#include "vpn/start_core.h"
#include "vpn/stop_core.h"

namespace {

// The interposed call that fails while a test sets it, and with which error.
std::string failing_call;
int failing_error = 0;
int failures = 0;

bool fail_now(const char* name) {
  if (failing_call != name) return false;
  ++failures;
  return true;
}

// Run once, on the thread that reads TARNO_BIN next, while a test sets it.
std::atomic<void (*)()> on_reading_tarno_bin{nullptr};

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The posix_spawn set-up calls return an error number; the signal set calls
// set errno and return -1.
#define TARNO_INTERPOSE_SPAWN(name, params, args)          \
  extern "C" int name params noexcept {                    \
    if (fail_now(#name)) return failing_error;             \
    static const auto next = real<decltype(&name)>(#name); \
    return next args;                                      \
  }
#define TARNO_INTERPOSE_SIGSET(name, params, args)         \
  extern "C" int name params noexcept {                    \
    if (fail_now(#name)) {                                 \
      errno = failing_error;                               \
      return -1;                                           \
    }                                                      \
    static const auto next = real<decltype(&name)>(#name); \
    return next args;                                      \
  }

TARNO_INTERPOSE_SPAWN(posix_spawn_file_actions_init, (posix_spawn_file_actions_t * a), (a))
TARNO_INTERPOSE_SPAWN(posix_spawn_file_actions_adddup2,
                      (posix_spawn_file_actions_t * a, int fd, int new_fd), (a, fd, new_fd))
TARNO_INTERPOSE_SPAWN(posix_spawn_file_actions_addopen,
                      (posix_spawn_file_actions_t* __restrict a, int fd,
                       const char* __restrict path, int flags, mode_t mode),
                      (a, fd, path, flags, mode))
TARNO_INTERPOSE_SPAWN(posix_spawn_file_actions_addclosefrom_np,
                      (posix_spawn_file_actions_t * a, int from), (a, from))
TARNO_INTERPOSE_SPAWN(posix_spawnattr_init, (posix_spawnattr_t * attr), (attr))
TARNO_INTERPOSE_SPAWN(posix_spawnattr_setsigmask,
                      (posix_spawnattr_t* __restrict attr, const sigset_t* __restrict set),
                      (attr, set))
TARNO_INTERPOSE_SPAWN(posix_spawnattr_setsigdefault,
                      (posix_spawnattr_t* __restrict attr, const sigset_t* __restrict set),
                      (attr, set))
TARNO_INTERPOSE_SPAWN(posix_spawnattr_setflags, (posix_spawnattr_t * attr, short flags),
                      (attr, flags))
TARNO_INTERPOSE_SIGSET(sigemptyset, (sigset_t * set), (set))
TARNO_INTERPOSE_SIGSET(sigfillset, (sigset_t * set), (set))

// The environment read as the C library reads it, with no lookup of the next
// definition (which may itself read the environment).
extern "C" char* getenv(const char* name) noexcept {
  if (std::strcmp(name, "TARNO_BIN") == 0) {
    if (void (*hook)() = on_reading_tarno_bin.exchange(nullptr)) hook();
  }
  const std::size_t length = std::strlen(name);
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
      return *entry + length + 1;
  }
  return nullptr;
}

namespace tarno {
namespace {

using nlohmann::json;
using testing::CoreTest;
using testing::ScopedEnv;

struct SetupFailure {
  const char* call;
  int error;
  friend void PrintTo(const SetupFailure& c, std::ostream* os) { *os << c.call; }
};

// Open descriptors of this process.
std::set<int> open_fds() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// Sets the failing call for a scope.
class FailingCall {
 public:
  FailingCall(const char* call, int error) {
    failing_call = call;
    failing_error = error;
    failures = 0;
  }
  FailingCall(const FailingCall&) = delete;
  FailingCall& operator=(const FailingCall&) = delete;
  ~FailingCall() { failing_call.clear(); }
};

class SpawnSetup : public CoreTest, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(SpawnSetup, FailureFailsTheStartAndStartsNoCore) {
  const SetupFailure& c = GetParam();
  const std::string report = dir_.file("report.json");
  ScopedEnv report_env("FAKE_TARNO_REPORT", report);
  const std::set<pid_t> children_before = testing::child_pids();
  const std::set<int> fds_before = open_fds();

  Reply r;
  {
    FailingCall failing(c.call, c.error);
    r = start_server("l", "t", "f", true);
    ASSERT_EQ(failures, 1) << c.call << " was not called";
  }
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json), std::string("Failed to start tarno (") + FAKE_TARNO_PATH +
                                     "): " + os_error_text(c.error));
  EXPECT_EQ(status(), kStopped);
  EXPECT_EQ(testing::child_pids(), children_before);
  EXPECT_FALSE(std::filesystem::exists(report));
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_EQ(open_fds(), fds_before);

  // Nothing is left broken: the next start works.
  const Reply again = start_server("l", "t", "f", true);
  EXPECT_TRUE(again.ok) << again.json;
}

INSTANTIATE_TEST_SUITE_P(
    EachCall, SpawnSetup,
    ::testing::Values(SetupFailure{"posix_spawn_file_actions_init", ENOMEM},
                      SetupFailure{"posix_spawn_file_actions_adddup2", ENOMEM},
                      SetupFailure{"posix_spawn_file_actions_addclosefrom_np", ENOMEM},
                      SetupFailure{"posix_spawnattr_init", ENOMEM},
                      SetupFailure{"posix_spawnattr_setsigmask", EINVAL},
                      SetupFailure{"posix_spawnattr_setsigdefault", EINVAL},
                      SetupFailure{"posix_spawnattr_setflags", EINVAL},
                      SetupFailure{"sigemptyset", EINVAL}, SetupFailure{"sigfillset", EINVAL}),
    [](const auto& info) { return std::string(info.param.call); });

// The lock that the status and every command wait on, and whether another
// thread could take it while the core was being located.
tarno::StateMutex* watched_state = nullptr;
std::thread state_taker;
std::atomic<bool> state_taken{false};
bool lock_free_while_locating = false;

void try_the_lock_from_another_thread() {
  state_taker = std::thread([] {
    (void)watched_state->with_state([](VpnState&) -> Result<int> {
      state_taken = true;
      return 0;
    });
  });
  // Held by this thread, it is let go only after this returns: a timeout.
  lock_free_while_locating = testing::wait_until([] { return state_taken.load(); });
}

// Locating a development build reads files and may walk the account
// databases: the status must stay readable meanwhile, on each way a start
// goes.
TEST(LocatingTheCore, HoldsNoLock) {
  ScopedEnv bin("TARNO_BIN", FAKE_TARNO_PATH);
  const std::pair<const char*, std::function<Result<void>(StateMutex&)>> starts[] = {
      {"start_core",
       [](StateMutex& state) { return start_core(nullptr, state, "client", {"client"}); }},
      {"start_core_here",
       [](StateMutex& state) { return start_core_here(nullptr, state, "client", {"client"}); }},
  };
  for (const auto& [name, start] : starts) {
    SCOPED_TRACE(name);
    StateMutex state;
    watched_state = &state;
    state_taken = false;
    lock_free_while_locating = false;
    on_reading_tarno_bin = &try_the_lock_from_another_thread;
    const Result<void> started = start(state);
    ASSERT_EQ(on_reading_tarno_bin.load(), nullptr) << "the core was not located";
    state_taker.join();
    EXPECT_TRUE(started) << started.error();
    EXPECT_TRUE(lock_free_while_locating);
    EXPECT_TRUE(stop_vpn(nullptr, state));
  }
}

// Key generation alone gives its child the null device as standard input.
TEST(KeygenSpawnSetup, FailureToOpenTheNullDeviceFailsTheRun) {
  const std::set<pid_t> children_before = testing::child_pids();
  Result<std::string> r = std::string();
  {
    FailingCall failing("posix_spawn_file_actions_addopen", ENOMEM);
    r = run_keygen(FAKE_TARNO_PATH);
    ASSERT_EQ(failures, 1);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("Failed to run ") + FAKE_TARNO_PATH +
                           ": Cannot allocate memory (os error 12)");
  EXPECT_EQ(testing::child_pids(), children_before);
}

}  // namespace
}  // namespace tarno
