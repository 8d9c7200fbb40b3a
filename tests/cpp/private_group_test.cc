#include "locator/private_group.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarno
