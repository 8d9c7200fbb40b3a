// The keeper program with a real core: it keeps the core's output read once
// the panel is gone, hands the core over once, and leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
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
    EXPECT_TRUE(wait_until([&] { return keepers_of(core_.pid()).empty(); }))
        << "a keeper outlived its core";
  }

  // The panel goes: its link and its read ends close.
  void panel_goes() {
    link_ = KeeperLink();
    out_.reset();
    err_.reset();
  }

  std::optional<TakenCore> take_over() {
    return take_over_kept_core(dir_.path().string(), ::geteuid(),
                               [](const std::string& w) { ADD_FAILURE() << w; });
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
  EXPECT_EQ(taken->offer.pid, core_.pid());
  EXPECT_EQ(taken->offer.mode, "client");
  EXPECT_EQ(taken->offer.started_ns, 7'000'000'000);
  const std::vector<std::string>& kept = taken->offer.lines;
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
    if (take_over_kept_core(dir_.path().string(), ::geteuid(), [](const std::string&) {})) ++taken;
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

TEST_F(KeptCore, AnOrphanedKeeperEndsWithItsCoreAndRemovesItsSocket) {
  panel_goes();
  ASSERT_TRUE(wait_until([&] { return !dir_.names().empty(); }));
  core_.kill();
  core_.wait();
  EXPECT_TRUE(wait_until([&] { return keepers_of(core_.pid()).empty(); }));
  EXPECT_TRUE(dir_.names().empty());
}

}  // namespace
}  // namespace tarno
