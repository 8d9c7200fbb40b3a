/*
 * Checks how the output of the core becomes log events, from the bytes in its pipes to the JSON
 * payloads in the sink. The first tests run a whole fake core and wait for its readers before they
 * compare the log, because lines arrive from separate threads. The later ones run a single reader
 * on descriptors of their own, to bring about read errors and interrupted reads.
 */
#include "process/stream_output.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core_test_support.h"

namespace tarno {
namespace {

using nlohmann::json;
using testing::CoreTest;
using testing::ScopedEnv;
using Lines = std::vector<std::string>;

// Log lines that came from one stream, in the order they arrived.
Lines from_stdout(const Lines& logs) {
  // The two streams have a reader each, so their lines may mix in a different way on each run.
  // Only the order within one stream can be compared, hence this split.
  Lines out;
  for (const auto& l : logs)
    if (l.starts_with("[OUT] ")) out.push_back(l);
  return out;
}

Lines from_stderr(const Lines& logs) {
  Lines out;
  // Lines from standard error are marked [ERR] or [LOG], so whatever lacks the [OUT] mark belongs
  // here.
  for (const auto& l : logs)
    if (!l.starts_with("[OUT] ")) out.push_back(l);
  return out;
}

TEST_F(CoreTest, EveryLineOfBothStreamsArrivesOnceWithNothingAtTheEnd) {
  // The doubled backslashes put the escapes into the variable as text, and the fake core turns
  // them into bytes. The text has no newline at its end, so the last line must be delivered when
  // the stream closes.
  ScopedEnv out("FAKE_TARNO_STDOUT",
                "first\\r\\nERROR in stdout\\n\\n\\xff\\xfe\\nafter bad\\nno newline");
  ScopedEnv err("FAKE_TARNO_STDERR",
                "ERROR: down\\nno error correction\\nError: mild\\r\\r\\n\\x1b[1mbold\\x1b[0m\\n");
  ScopedEnv code("FAKE_TARNO_EXIT", "1");
  ASSERT_TRUE(start_client("s", "k", false).ok);
  ASSERT_TRUE(readers_done());

  const Lines logs = this->logs();
  // The line that is not UTF-8 is kept, a mark for each ill-formed byte.
  EXPECT_EQ(from_stdout(logs),
            (Lines{"[OUT] first", "[OUT] ERROR in stdout", "[OUT] ",
                   "[OUT] \xEF\xBF\xBD\xEF\xBF\xBD", "[OUT] after bad", "[OUT] no newline"}));
  // One carriage return before the newline is dropped and no more: "Error: mild" was written with
  // two and keeps one.
  EXPECT_EQ(from_stderr(logs), (Lines{"[ERR] ERROR: down", "[ERR] no error correction",
                                      "[LOG] Error: mild\r", "[LOG] \x1b[1mbold\x1b[0m"}));
  // Payloads are JSON strings.
  for (const auto& payload : sink_->payloads(kVpnLogEvent))
    EXPECT_TRUE(json::parse(payload).is_string());
}

TEST_F(CoreTest, FloodArrivesCompleteAndInOrder) {
  constexpr int kLines = 50'000;
  ScopedEnv flood("FAKE_TARNO_FLOOD", std::to_string(kLines));
  ASSERT_TRUE(start_server("l", "t", "f", false).ok);
  ASSERT_TRUE(readers_done());
  const Lines logs = this->logs();
  ASSERT_EQ(logs.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(logs[i], "[OUT] line " + std::to_string(i + 1));
}

TEST_F(CoreTest, LongLineArrivesCutWithItsMarker) {
  constexpr size_t kLength = 300'000;
  ScopedEnv long_line("FAKE_TARNO_LONG_LINE", std::to_string(kLength));
  ASSERT_TRUE(start_client("s", "k", true).ok);
  ASSERT_TRUE(readers_done());
  const size_t kept = LogLineSplitter::kMaxLineBytes;
  // The kept bytes and the number in the marker must add up to the 300,000 bytes written.
  EXPECT_EQ(logs(), Lines{"[OUT] " + std::string(kept, 'a') + " \u2026 [" +
                          std::to_string(kLength - kept) + " bytes cut]"});
}

TEST_F(CoreTest, ManyLongLinesArriveCutAndInOrder) {
  ScopedEnv long_line("FAKE_TARNO_LONG_LINE", std::to_string(100'000));
  ScopedEnv count("FAKE_TARNO_LONG_LINE_COUNT", "30");
  ASSERT_TRUE(start_client("s", "k", true).ok);
  ASSERT_TRUE(readers_done());
  const Lines logs = this->logs();
  ASSERT_EQ(logs.size(), 30u);
  for (size_t i = 0; i < logs.size(); ++i) {
    const std::string number = std::to_string(i + 1) + " ";
    const std::string kept =
        number + std::string(LogLineSplitter::kMaxLineBytes - number.size(), 'a');
    EXPECT_EQ(logs[i], "[OUT] " + kept + " \u2026 [" +
                           std::to_string(100'000 - LogLineSplitter::kMaxLineBytes) +
                           " bytes cut]");
  }
}

TEST_F(CoreTest, ReadersOutliveStopWhileAnotherProcessHoldsThePipes) {
  ScopedEnv hang("FAKE_TARNO_HANG", "1");
  ScopedEnv holder("FAKE_TARNO_CHILD_HOLDS_PIPES", "1");
  ScopedEnv says("FAKE_TARNO_CHILD_SAYS", "late line\\n");
  ScopedEnv ready("FAKE_TARNO_STDOUT", "pipes handed on\\n");  // written after the fork
  ASSERT_TRUE(start_client("s", "k", false).ok);
  // Two events are the running status and the first log line. That line is written after the fork,
  // so the other process holds the pipes before the stop comes.
  ASSERT_TRUE(sink_->wait_for([](const auto& events) { return events.size() == 2; }));
  ASSERT_TRUE(call("stop_vpn").ok);
  // The readers end only when the last holder of the pipes closes them, which is after the core
  // itself has gone.
  ASSERT_TRUE(readers_done());

  // stop_vpn did not wait for the readers: the late line follows the stopped
  // status. (The first log line may come before or after the running status.)
  const auto events = sink_->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(sink_->payloads(kVpnLogEvent),
            (Lines{json("[OUT] pipes handed on").dump(), json("[OUT] late line").dump()}));
  EXPECT_EQ(events[2].name, kVpnStatusEvent);
  EXPECT_EQ(events[2].payload, kStopped);
  EXPECT_EQ(events[3].payload, json("[OUT] late line").dump());
}

TEST_F(CoreTest, PlausibleCoreLogsItsStartUp) {
  ASSERT_TRUE(start_client("vpn.example.net:443", "tarno-k", false).ok);
  // Waits for the line itself and not for the readers, so the core does not have to end first.
  ASSERT_TRUE(sink_->wait_for([](const auto& events) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.payload == json("[OUT] connected to vpn.example.net:443").dump();
    });
  }));
  const Lines logs = this->logs();
  EXPECT_EQ(from_stdout(logs).front(), "[OUT] tarno 0.4.1 starting in client mode");
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[ERR] INFO  no error correction configured"),
            logs.end());
}

// The reader on its own, over descriptors the test controls.
class Reader : public ::testing::Test {
 protected:
  // The descriptor moves into the reader, while the sink is shared with the test.
  OutputReader reader(UniqueFd fd, OutputStream stream) { return {std::move(fd), stream, sink_}; }
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
};

TEST_F(Reader, PersistentReadErrorEndsTheReader) {
  // Reading a directory fails with EISDIR every time: the reader must give up.
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  OutputReader r = reader(std::move(dir), OutputStream::kStderr);
  // Called on the test's own thread: a reader that kept retrying would hang here.
  r();
  EXPECT_TRUE(sink_->events().empty());
  // The reader object still exists at this point, so a count of 1 shows that it let go of the sink
  // when it finished, not when it was destroyed.
  EXPECT_EQ(sink_.use_count(), 1) << "the reader releases its handle when it ends";
}

// Atomic because the handler runs on the reader's thread while the test polls the count from
// another.
std::atomic<int> interruptions{0};
void count_interruption(int) { interruptions.fetch_add(1); }

// "S" (sleeping) in /proc/self/task/<tid>/stat: blocked in its read.
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The thread's name stands in parentheses and may itself contain a space or a parenthesis, so
  // the last one is sought. In "12 (a) b) S 1" the state is two characters after it.
  const size_t close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() &&
         text[close_paren + 2] == 'S';
}

TEST_F(Reader, InterruptedReadsAreRetried) {
  // A handler without SA_RESTART makes a blocked read fail with EINTR.
  struct sigaction action {
  }, previous{};
  action.sa_handler = count_interruption;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd write_end(fds[1]);
  // The kernel's thread id, which the path in /proc needs; a pthread handle would not do. It stays
  // 0 until the thread has started.
  std::atomic<pid_t> tid{0};
  std::thread thread([&, r = reader(UniqueFd(fds[0]), OutputStream::kStdout)]() mutable {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    r();
  });
  // Whatever fails below, end the reader and join it.
  struct Finish {
    std::thread& thread;
    UniqueFd& write_end;
    // Closing the write end gives the reader its end of file, so the join can return. Destroying a
    // thread that is still joinable would end the whole program.
    ~Finish() {
      write_end.reset();
      if (thread.joinable()) thread.join();
    }
  } finish{thread, write_end};

  ASSERT_TRUE(testing::wait_until([&] { return tid != 0; }));
  for (int i = 1; i <= 3; ++i) {
    // The signal is sent only once the reader sleeps in its read. Sent earlier, it could be
    // handled outside the read, and nothing would be interrupted.
    ASSERT_TRUE(testing::wait_until([&] { return sleeping(tid); }));
    ::pthread_kill(thread.native_handle(), SIGUSR1);
    // Waits for this round's handler call, so that two signals cannot merge into one while the
    // first is pending.
    ASSERT_TRUE(testing::wait_until([&] { return interruptions >= i; }));
  }
  ASSERT_TRUE(testing::wait_until([&] { return sleeping(tid); }));
  // The line arrives after three interruptions, so it reaches the sink only if the reader went
  // back to reading each time.
  ASSERT_EQ(::write(write_end.get(), "still here\n", 11), 11);
  write_end.reset();
  // After the join, the line has been delivered and the sink can be compared without waiting.
  thread.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(sink_->payloads(kVpnLogEvent),
            std::vector<std::string>{json("[OUT] still here").dump()});
}

}  // namespace
}  // namespace tarno
