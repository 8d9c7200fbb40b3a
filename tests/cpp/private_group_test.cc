#include "locator/private_group.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tarno {
namespace {

const AccountEntry kAnn{"ann", 1000, 1000};
const AccountEntry kBob{"bob", 1001, 1001};

struct PrivateGroupCase {
  const char* name;
  GroupEntry group;
  std::vector<AccountEntry> accounts;
  bool is_private;
};

class PrivateGroup : public ::testing::TestWithParam<PrivateGroupCase> {};

TEST_P(PrivateGroup, IsTheUsersAlone) {
  const PrivateGroupCase& c = GetParam();
  EXPECT_EQ(is_private_group(c.group, kAnn, c.accounts), c.is_private);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateGroup,
    ::testing::Values(
        PrivateGroupCase{"OwnNameNoMembers", {"ann", 1000, {}}, {kAnn, kBob}, true},
        PrivateGroupCase{"OwnNameListingTheUser", {"ann", 1000, {"ann"}}, {kAnn, kBob}, true},
        PrivateGroupCase{"AnotherMemberListed", {"ann", 1000, {"ann", "bob"}}, {kAnn, kBob}, false},
        PrivateGroupCase{"AnotherAccountsPrimaryGroup",
                         {"ann", 1000, {}},
                         {kAnn, AccountEntry{"svc", 990, 1000}},
                         false},
        PrivateGroupCase{"AnotherName", {"staff", 1000, {}}, {kAnn}, false},
        // Named like the user but not the user's primary group.
        PrivateGroupCase{"NotThePrimaryGroup", {"ann", 1005, {}}, {kAnn}, false},
        PrivateGroupCase{"SharedGroupOfTheUser", {"users", 100, {"ann", "bob"}}, {kAnn}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrivateGroupOfTheSystem, UnknownUserOrGroupIsNone) {
  // No account has the highest id but one; no group either.
  constexpr uid_t kNoOne = static_cast<uid_t>(-2);
  EXPECT_FALSE(is_private_group_of(kNoOne, kNoOne));
  EXPECT_EQ(group_text(kNoOne), "group " + std::to_string(kNoOne));
}

// Runs `check` in a child that sees `passwd` and `group` as the system's
// account files (a mount namespace of its own); its exit status is the
// result: 0 private, 1 not, 2 the set-up failed.
int private_in_a_system_of(const std::string& passwd, const std::string& group) {
  char folder[] = "/tmp/private-group-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 2;
  const std::string base = folder;
  std::ofstream(base + "/passwd") << passwd;
  std::ofstream(base + "/group") << group;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((base + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((base + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      ::_exit(2);
    ::_exit(is_private_group_of(1000, 1000) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::remove((base + "/passwd").c_str());
  std::remove((base + "/group").c_str());
  ::rmdir(folder);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

TEST(PrivateGroupOfTheSystem, EveryEntryOfTheGroupsNumberCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  const std::string passwd =
      "root:x:0:0::/root:/bin/sh\nann:x:1000:1000::/home/ann:/bin/sh\n"
      "bob:x:1001:1001::/home/bob:/bin/sh\n";
  const std::string own = "root:x:0:\nann:x:1000:\nbob:x:1001:\n";
  ASSERT_EQ(private_in_a_system_of(passwd, own), 0) << "ann's own group";
  // A second entry with ann's number (groupadd -o) gives bob the group too.
  EXPECT_EQ(private_in_a_system_of(passwd, own + "ann2:x:1000:bob\n"), 1);
}

}  // namespace
}  // namespace tarno
