/*
 * Checks which interpreter path is taken from the first bytes of a file, as a table of heads run
 * through one parameterized test. Each row becomes its own test, so a failure names the row.
 */
#include "locator/script_interpreter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarno {
namespace {

struct HeadCase {
  // Becomes the test's suffix, so it must be unique and hold only letters and digits.
  const char* name;
  // A std::string rather than a C string, so that a head can hold a NUL.
  std::string head;
  // Empty when no interpreter may be reported; an empty string would not compare equal to that.
  std::optional<std::string> interpreter;
};

class ScriptInterpreter : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ScriptInterpreter, IsTheWordTheKernelRuns) {
  const HeadCase& c = GetParam();
  EXPECT_EQ(script_interpreter(c.head), c.interpreter);
}

// A first line that fills the whole 256 bytes the kernel reads.
std::string full_line(const std::string& start, char fill) {
  // `start` must not exceed 256 bytes, or the unsigned subtraction wraps. "#!/" gets 253 fill
  // bytes and no line feed.
  return start + std::string(256 - start.size(), fill);
}

// A blank, line feed or NUL inside the limit proves the name complete, as does the end of a
// shorter head. In the last row the blank is byte 257, too late to count.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptInterpreter,
    ::testing::Values(HeadCase{"Plain", "#!/bin/sh\necho\n", "/bin/sh"},
                      HeadCase{"SpacesTabsAndAnArgument", "#! \t/usr/bin/python3 -E -s\n",
                               "/usr/bin/python3"},
                      HeadCase{"NoLineFeedInAShortFile", "#!/bin/sh", "/bin/sh"},
                      HeadCase{"CarriageReturnIsPartOfTheName", "#!/bin/sh\r\n", "/bin/sh\r"},
                      HeadCase{"NulEndsTheName", std::string("#!/bin/sh\0/x\n", 13), "/bin/sh"},
                      HeadCase{"NoInterpreter", "#!\n", std::nullopt},
                      HeadCase{"OnlyBlanks", "#! \t \nexec x\n", std::nullopt},
                      HeadCase{"NoScript",
                               "\x7f"
                               "ELF\x02\x01\x01",
                               std::nullopt},
                      HeadCase{"Empty", "", std::nullopt},
                      HeadCase{"HashBangNotFirst", " #!/bin/sh\n", std::nullopt},
                      HeadCase{"LineOnTheSecondLine", "\n#!/bin/sh\n", std::nullopt},
                      // The kernel reads 256 bytes: a name running to their end may be cut.
                      HeadCase{"NameCutByTheLimit", full_line("#!/", 'a'), std::nullopt},
                      HeadCase{"ArgumentCutByTheLimit", full_line("#!/bin/sh ", 'a'), "/bin/sh"},
                      HeadCase{"LongerHeadIsReadAsTheKernelDoes", full_line("#!/", 'a') + " arg\n",
                               std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarno
