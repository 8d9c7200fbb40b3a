/*
 * Checks how a request to grant the core its capability is made and how its result is read,
 * without asking for any real authorisation. A small shell script takes the place of pkexec: it
 * saves its arguments to a file and then fails or succeeds as told, so a test can see both what
 * was passed on and what request_grant made of the answer. The remaining tests build small folder
 * trees and check where the helper program is looked for.
 */
#include "core_access/grant_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_fixtures.h"

namespace tarno {
namespace {

using testing::TempDir;

// A stand-in for pkexec: records its arguments one a line, writes `err` on
// standard error and exits with `status`.
std::string stand_in(const TempDir& dir, const std::string& err, int status) {
  const std::string path = dir.file("pkexec");
  // `err` becomes a printf format inside single quotes, so the two characters \n in a case turn
  // into a line break when the script runs. A quote or a percent sign in it would break the script
  // or change its output.
  testing::write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + dir.file("args") +
                                "\"\nprintf '" + err + "' >&2\nexit " + std::to_string(status) +
                                "\n");
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

struct OutcomeCase {
  const char* name;
  const char* err;
  int status;
  // nullptr: an error is expected, `error` its text.
  const char* granted;
  // Must be set whenever `granted` is null, as it is then compared with the error text.
  const char* error;
};

class GrantOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(GrantOutcome, FollowsTheExitStatusAndStandardError) {
  const OutcomeCase& c = GetParam();
  TempDir dir;
  const GrantPrograms programs{stand_in(dir, c.err, c.status), "/usr/libexec/helper"};
  CoreFile core;
  // The space in the path shows that it travels as one argument and is not split by a shell.
  core.path = "/opt/my tarno/tarno";
  core.device = 2049;
  core.inode = 1234567;
  const Result<bool> r = request_grant(programs, core);
  // The helper gets exactly the file and its identity, each one argument.
  EXPECT_EQ(testing::read_file(dir.file("args")),
            "/usr/libexec/helper\n/opt/my tarno/tarno\n2049\n1234567\n");
  if (c.granted == nullptr) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  } else {
    ASSERT_TRUE(r) << r.error();
    // A dismissed dialog is an ordinary result with the value false, not an error.
    EXPECT_EQ(r.value(), std::string(c.granted) == "granted");
  }
}

// The error is the first line of standard error that is not blank: "HelperRefused" starts with an
// empty line and ends with "more", and neither appears. With nothing on standard error, the exit
// status is reported instead.
const OutcomeCase kOutcomes[] = {
    {"Granted", "", 0, "granted", nullptr},
    {"Cancelled", "", 126, "cancelled", nullptr},
    {"NotAuthorised", "Error executing command as another user: Not authorized\\n", 127, nullptr,
     "Error executing command as another user: Not authorized"},
    {"HelperRefused", "\\nRefusing /opt/x: it is a symbolic link\\nmore\\n", 1, nullptr,
     "Refusing /opt/x: it is a symbolic link"},
    {"SilentFailure", "", 3, nullptr, "The capability was not granted (exit status 3)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, GrantOutcome, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GrantRequest, MissingAuthorisationProgramIsNamed) {
  TempDir dir;
  const GrantPrograms programs{dir.file("no-pkexec"), "/usr/libexec/helper"};
  const Result<bool> r = request_grant(programs, CoreFile{"/usr/bin/tarno", 1, 2, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to run " + dir.file("no-pkexec") + ": No such file or directory (os error 2)");
}

TEST(GrantRequest, PathTheDialogCannotShowIsRefusedBeforeAuthorisation) {
  TempDir dir;
  const GrantPrograms programs{stand_in(dir, "", 0), "/usr/libexec/helper"};
  for (const char* path : {"/opt/a\nb/tarno", "/opt/caf\xe9/tarno"}) {
    const Result<bool> r = request_grant(programs, CoreFile{path, 1, 2, {}});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().rfind("Refusing /opt/", 0), 0u) << r.error();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("args")));
}

struct HelperPlaceCase {
  const char* name;
  bool beside;  // a build tree: the helper beside the program
};

class GrantHelperPlace : public ::testing::TestWithParam<HelperPlaceCase> {};

// pkexec compares the path it is given with the action's exec.path as text.
TEST_P(GrantHelperPlace, IsFoundInTheInstalledPathsForm) {
  TempDir dir;
  const std::filesystem::path bin = dir.path() / "usr/bin";
  // The expected path is normalised because the result is compared as text, not as a place on
  // disk.
  const std::filesystem::path helper_dir =
      GetParam().beside ? bin : (bin / kGrantHelperRelativeDir).lexically_normal();
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(helper_dir);
  const std::string helper = (helper_dir / "tarno-gui-grant-core").string();
  testing::write_file(helper, "#!/bin/true\n");
  ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);

  // The program itself is not created: its path alone decides where the helper is sought.
  const std::optional<std::string> found = find_grant_helper_for((bin / "tarno-gui").string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, helper);
  EXPECT_EQ(found->find("/../"), std::string::npos);
  EXPECT_EQ(found->find("/./"), std::string::npos);
}

const HelperPlaceCase kHelperPlaces[] = {{"BuildTree", true}, {"InstalledTree", false}};

INSTANTIATE_TEST_SUITE_P(Cases, GrantHelperPlace, ::testing::ValuesIn(kHelperPlaces),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GrantRequest, NoHelperIsNone) {
  TempDir dir;
  EXPECT_EQ(find_grant_helper_for(dir.file("tarno-gui")), std::nullopt);
}

}  // namespace
}  // namespace tarno
