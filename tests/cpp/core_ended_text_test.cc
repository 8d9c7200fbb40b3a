/*
 * Compares the exact title and body that core_ended_text builds from a core's mode and raw wait
 * status. Each table row becomes a test of its own, and its statuses are put together with the
 * wait macros, so no process has to run.
 */
#include "presence/core_ended_text.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <optional>
#include <ostream>

namespace tarno {
namespace {

struct TextCase {
  const char* name;
  const char* mode;
  // A raw wait status, not an exit code: exit 3 is held as 0x0300. Empty means the status is
  // unknown, which must stay distinct from exit status 0.
  std::optional<int> wait_status;
  const char* body;
  // gtest finds this by argument-dependent lookup; without it, parameters would be printed as raw
  // bytes.
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class CoreEndedText : public ::testing::TestWithParam<TextCase> {};

TEST_P(CoreEndedText, NamesTheModeAndHowTheCoreEnded) {
  const TextCase& c = GetParam();
  const NotificationText text = core_ended_text(c.mode, c.wait_status);
  EXPECT_EQ(text.title, "tarno VPN disconnected");
  EXPECT_EQ(text.body, c.body);
}

// The row names become part of the test names, so they must be unique and free of spaces. The 0x80
// bit marks a core dump and must not alter signal 11, while W_STOPCODE(19) is neither an exit nor
// a death by signal, so the bracketed part is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreEndedText,
    ::testing::Values(TextCase{"ClientExit3", "client", W_EXITCODE(3, 0),
                               "The client core stopped by itself (exit status 3)."},
                      TextCase{"ServerExit0", "server", W_EXITCODE(0, 0),
                               "The server core stopped by itself (exit status 0)."},
                      TextCase{"ClientExit255", "client", W_EXITCODE(255, 0),
                               "The client core stopped by itself (exit status 255)."},
                      TextCase{"ClientKill", "client", W_EXITCODE(0, 9),
                               "The client core stopped by itself (killed by signal 9)."},
                      TextCase{"ServerSegvWithCore", "server", W_EXITCODE(0, 11) | 0x80,
                               "The server core stopped by itself (killed by signal 11)."},
                      TextCase{"NoModeRecorded", "", W_EXITCODE(1, 0),
                               "The core stopped by itself (exit status 1)."},
                      TextCase{"NeitherExitNorSignal", "client", W_STOPCODE(19),
                               "The client core stopped by itself."},
                      TextCase{"NotOurChild", "server", std::nullopt,
                               "The server core stopped by itself (exit status unknown)."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarno
