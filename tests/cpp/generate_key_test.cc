#include "keys/generate_key.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_probes.h"
#include "locator/tarno_bin.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

namespace fs = std::filesystem;
using testing::child_pids;
using testing::EnvVars;
using testing::read_report;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

const std::string kFake = FAKE_TARNO_PATH;
const std::string kFffd = "\xEF\xBF\xBD";

std::string outcome(const Result<std::string>& r) {
  return r ? "key:" + r.value() : "error:" + r.error();
}

struct OutputCase {
  const char* name;
  EnvVars env;
  std::string expected;  // "key:..." or "error:..."
  friend void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }
};

class KeygenOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(KeygenOutput, TrimmedStandardOutputIsTheKey) {
  ScopedEnv env(GetParam().env);
  EXPECT_EQ(outcome(run_keygen(kFake)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    StandInCore, KeygenOutput,
    ::testing::Values(
        OutputCase{"key_with_lf", {{"FAKE_TARNO_STDOUT", "tarno-abc\\n"}}, "key:tarno-abc"},
        OutputCase{"blanks_and_blank_lines",
                   {{"FAKE_TARNO_STDOUT", "\\n \\t\\r\\n  tarno-abc  \\r\\n\\n\\n"}},
                   "key:tarno-abc"},
        OutputCase{"unicode_white_space_trimmed_line_break_inside_kept",
                   {{"FAKE_TARNO_STDOUT", "\\xc2\\xa0a\\nb\\xe3\\x80\\x80\\n"}},
                   "key:a\nb"},
        OutputCase{"key_with_failure_status",
                   {{"FAKE_TARNO_STDOUT", "tarno-abc\\n"},
                    {"FAKE_TARNO_STDERR", "warning: low entropy\\n"},
                    {"FAKE_TARNO_EXIT", "1"}},
                   "key:tarno-abc"},
        // No key: the error names the program, its exit status and the first
        // line of what it said on standard error.
        OutputCase{"stderr_only_with_failure_status",
                   {{"FAKE_TARNO_STDOUT", ""},
                    {"FAKE_TARNO_STDERR", "\\n  error: no entropy\\r\\nsee the manual\\n"},
                    {"FAKE_TARNO_EXIT", "3"}},
                   "error:" + kFake + " keygen printed no key (exit status 3): error: no entropy"},
        OutputCase{"only_white_space_and_success_status",
                   {{"FAKE_TARNO_STDOUT", " \\n\\t\\n"}},
                   "error:" + kFake + " keygen printed no key (exit status 0)"},
        OutputCase{"long_stderr_line_is_cut",
                   {{"FAKE_TARNO_STDOUT", ""},
                    {"FAKE_TARNO_STDERR", "e: " + std::string(100'000, 'x')},
                    {"FAKE_TARNO_EXIT", "1"}},
                   "error:" + kFake +
                       " keygen printed no key (exit status 1): e: " + std::string(1021, 'x')},
        OutputCase{"invalid_utf8_becomes_replacement_characters",
                   {{"FAKE_TARNO_STDOUT", "tarno-\\xff!\\xe2\\x82\\n"}},
                   "key:tarno-" + kFffd + "!" + kFffd},
        // More than a pipe holds on standard error: it must be drained while
        // standard output is read, or keygen never gets to exit.
        OutputCase{"large_stderr_does_not_block",
                   {{"FAKE_TARNO_STDOUT", "big-stderr-key\\n"},
                    {"FAKE_TARNO_STDERR", std::string(120'000, 'e')}},
                   "key:big-stderr-key"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rest of a large output is read and dropped: the core is not left
// waiting on a full pipe, and only the start is kept.
TEST(Keygen, LargeStandardOutputKeepsItsFirst64KiB) {
  ScopedEnv env(EnvVars{{"FAKE_TARNO_LONG_LINE", "1000000"}});
  const auto r = run_keygen(kFake);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), std::string(64 * 1024, 'a'));
}

// The peak resident set of this process, in KiB.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A core that prints without end (1 GiB in 3 s, once all of it was kept)
// costs no memory to speak of and ends at the time limit.
TEST(Keygen, EndlessOutputKeepsMemoryBounded) {
  ScopedEnv env(EnvVars{{"FAKE_TARNO_FLOOD", "1000000000000000"}});
  const std::string got = testing::in_child([] {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long before = peak_rss_kib();
    const auto r = run_keygen(kFake, KeygenLimits{.time_limit = 2s, .exit_grace = 200ms});
    const long growth = peak_rss_kib() - before;
    return outcome(r) + "|" +
           (before > 0 && growth <= 16 * 1024 ? std::string("bounded")
                                              : "grew by " + std::to_string(growth) + " KiB");
  });
  EXPECT_EQ(got, "error:Failed to run " + kFake + ": timed out after 2 seconds|bounded");
}

TEST(Keygen, RunsLocatedCoreWithOnlyKeygenAndUnchangedEnvironment) {
  TempDir dir;
  const std::string report = dir.file("report.json");
  ScopedEnv env({{"TARNO_BIN", kFake},
                 {"NO_COLOR", std::nullopt},
                 {"FAKE_TARNO_REPORT", report},
                 {"FAKE_TARNO_REPORT_ENV", "KEYGEN_TEST_MARK"},
                 {"KEYGEN_TEST_MARK", "inherited"}});
  const auto r = generate_key();
  ASSERT_TRUE(r) << r.error();
  // The stand-in's own key: "tarno-" and 32 letters and digits, no line end.
  const std::string& key = r.value();
  EXPECT_EQ(key.size(), 38u) << key;
  EXPECT_EQ(key.rfind("tarno-", 0), 0u) << key;
  EXPECT_TRUE(std::all_of(key.begin() + std::min<size_t>(6, key.size()), key.end(),
                          [](unsigned char c) { return std::isalnum(c); }))
      << key;

  const auto json = read_report(report);
  EXPECT_EQ(json["argv"], nlohmann::json::array({kFake, "keygen"}));
  EXPECT_EQ(json["env"]["NO_COLOR"], nullptr);
  EXPECT_EQ(json["env"]["KEYGEN_TEST_MARK"], "inherited");
  EXPECT_EQ(json["fds"], nlohmann::json::array({0, 1, 2}));  // nothing of ours leaks
}

TEST(Keygen, ProgramThatCannotRunNamesThePath) {
  TempDir dir;
  const std::string not_executable = dir.file("tarno");
  std::ofstream(not_executable) << "#!/bin/sh\necho key\n";
  ASSERT_EQ(chmod(not_executable.c_str(), 0644), 0);
  const std::string bare =
      tarno_bin(LocatorSources{.env = [](std::string_view) { return std::optional<std::string>(); },
                               .candidates = {},
                               .warn = nullptr});
  ASSERT_EQ(bare, "tarno");

  struct Case {
    std::string program, expected;
  };
  const Case cases[] = {
      {"/nonexistent", "Failed to run /nonexistent: No such file or directory (os error 2)"},
      {not_executable, "Failed to run " + not_executable + ": Permission denied (os error 13)"},
      {bare, "Failed to run tarno: No such file or directory (os error 2)"},
      // A C string ends at the NUL: the program named before it must not run.
      {kFake + std::string("\0.old", 5), "Failed to run " + kFake + std::string("\0.old", 5) +
                                             ": the program path contains a NUL character"},
  };
  // The search path holds only an empty directory, so the bare name is found nowhere.
  const TempDir empty;
  ScopedEnv env(EnvVars{{"PATH", empty.file("")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(outcome(run_keygen(c.program)), "error:" + c.expected);
  }
  ScopedEnv empty_bin(EnvVars{{"TARNO_BIN", ""}});
  EXPECT_EQ(outcome(generate_key()),
            "error:Failed to run : No such file or directory (os error 2)");
}

TEST(Keygen, HangIsKilledAndReapedAtTheLimit) {
  ScopedEnv env(EnvVars{{"FAKE_TARNO_IGNORE_SIGNALS", "1"}, {"FAKE_TARNO_HANG", "1"}});
  const std::set<pid_t> before = child_pids();
  const auto r = run_keygen(kFake, KeygenLimits{.time_limit = 300ms, .exit_grace = 200ms});
  EXPECT_EQ(outcome(r), "error:Failed to run " + kFake + ": timed out after 300 milliseconds");
  // Gone entirely: not running, and not left as a zombie either.
  EXPECT_EQ(child_pids(), before);
}

TEST(Keygen, ChildHoldingThePipesDoesNotHoldUpTheResult) {
  // Were the call to wait for the end of both streams, it would hit the
  // limit long before the child lets go of them.
  ScopedEnv env({{"FAKE_TARNO_CHILD_HOLDS_PIPES", "30"},
                 {"FAKE_TARNO_CHILD_SAYS", "late\\n"},
                 {"FAKE_TARNO_STDOUT", "tarno-held\\n"}});
  const auto r = run_keygen(kFake, KeygenLimits{.time_limit = 5s, .exit_grace = 200ms});
  EXPECT_EQ(outcome(r), "key:tarno-held");
}

}  // namespace
}  // namespace tarno
