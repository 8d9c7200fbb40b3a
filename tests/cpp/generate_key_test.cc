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
        OutputCase{"stderr_only_with_failure_status",
                   {{"FAKE_TARNO_STDOUT", ""},
                    {"FAKE_TARNO_STDERR", "error: no entropy\\n"},
                    {"FAKE_TARNO_EXIT", "3"}},
                   "key:"},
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

TEST(Keygen, LargeStandardOutputIsReadWhole) {
  ScopedEnv env(EnvVars{{"FAKE_TARNO_LONG_LINE", "1000000"}});
  const auto r = run_keygen(kFake);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), std::string(1'000'000, 'a'));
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
  const std::string bare = tarno_bin(LocatorSources{
      .env = [](std::string_view) { return std::optional<std::string>(); }, .candidates = {}});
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
