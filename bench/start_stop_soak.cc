// Runs many start/stop cycles through the command dispatcher against the
// stand-in core and prints the process's descriptors, threads, children and
// resident memory along the way (while a core runs at each quarter). Descriptors, threads and
// children must come back to where they started once the last readers have seen end of stream; the
// exit status says whether they did.
//
//   start-stop-soak [cycles]        (default 1000)

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "commands/command_table.h"

namespace {

using tarno::AppHandle;
using tarno::CommandContext;
using tarno::EventSink;
using tarno::StateMutex;

// Counts events; thread-safe, keeps nothing.
class CountingSink : public EventSink {
 public:
  void emit(std::string_view event, std::string) override {
    (event == tarno::kVpnLogEvent ? logs_ : statuses_).fetch_add(1, std::memory_order_relaxed);
  }
  long logs() const { return logs_.load(); }
  long statuses() const { return statuses_.load(); }

 private:
  std::atomic<long> logs_{0};
  std::atomic<long> statuses_{0};
};

struct Figures {
  long fds = 0;
  long threads = 0;
  long children = 0;
  long rss_kib = 0;
};

long status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

Figures measure() {
  Figures f;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++f.fds;
  }
  --f.fds;  // the directory being listed
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (long pid; children >> pid;) ++f.children;
  }
  f.threads = status_field("Threads");
  f.rss_kib = status_field("VmRSS");
  return f;
}

void print(const char* when, int cycle, const Figures& f, const CountingSink& sink) {
  std::printf(
      "%-8s cycle %5d  fds %3ld  threads %3ld  children %2ld  rss %7ld KiB  "
      "events: %ld status, %ld log\n",
      when, cycle, f.fds, f.threads, f.children, f.rss_kib, sink.statuses(), sink.logs());
  std::fflush(stdout);
}

bool wait_for_logs(const CountingSink& sink, long count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sink.logs() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Readers end shortly after their core; gives them a bounded while to get
// down to `threads`, and returns the figures then.
Figures wait_for_threads(long threads) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Figures f = measure();
  while (f.threads > threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f = measure();
  }
  return f;
}

bool ok(const tarno::Reply& r, const char* what, int cycle) {
  if (r.ok) return true;
  std::fprintf(stderr, "%s failed at cycle %d: %s\n", what, cycle, r.json.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  // The plausible core: it logs a few lines at once, then keeps running.
  ::setenv("TARNO_BIN", FAKE_TARNO_PATH, 1);
  for (char** e = environ; *e != nullptr;) {
    const std::string entry(*e);
    if (entry.rfind("FAKE_TARNO_", 0) == 0) {
      ::unsetenv(entry.substr(0, entry.find('=')).c_str());
    } else {
      ++e;
    }
  }

  auto sink = std::make_shared<CountingSink>();
  StateMutex state;
  const CommandContext context{sink, state};
  const nlohmann::json client = {
      {"server", "vpn.example.net:443"}, {"authKey", "tarno-k"}, {"fullTunnel", false}};
  const nlohmann::json server = {{"listen", "0.0.0.0:443"},
                                 {"tunIp", "10.77.0.1/24"},
                                 {"keysFile", "/nonexistent/keys.txt"},
                                 {"nat", true}};

  print("before", 0, measure(), *sink);
  Figures baseline;
  for (int i = 1; i <= cycles; ++i) {
    const bool as_client = i % 2 == 1;
    const long logs_before = sink->logs();
    if (!ok(tarno::dispatch(context, as_client ? "start_client" : "start_server",
                            as_client ? client : server),
            "start", i)) {
      return 2;
    }
    // Let the core speak on both streams first, so the readers really read.
    if (!wait_for_logs(*sink, logs_before + 2)) {
      std::fprintf(stderr, "no output from the core at cycle %d\n", i);
      return 2;
    }
    if (i % (cycles >= 4 ? cycles / 4 : 1) == 0) print("running", i, measure(), *sink);
    if (!ok(tarno::dispatch(context, "stop_vpn", nlohmann::json::object()), "stop", i)) return 2;
    if (i == 1) {
      // The first cycle may leave one-off threads behind (a sanitizer's
      // background thread); the verdict compares with the figures after it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (sink.use_count() > 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the readers exit
      baseline = measure();
      print("warm", i, baseline, *sink);
    }
  }
  print("after", cycles, measure(), *sink);

  const Figures settled = wait_for_threads(baseline.threads);
  print("settled", cycles, settled, *sink);

  const bool flat = settled.fds == baseline.fds && settled.threads == baseline.threads &&
                    settled.children == baseline.children && sink.use_count() == 2;
  std::printf("%s\n",
              flat ? "flat: descriptors, threads and children back to the start" : "NOT FLAT");
  return flat ? 0 : 1;
}
