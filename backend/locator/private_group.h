#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarno {

// An account as the rule below needs it.
struct AccountEntry {
  std::string name;
  uid_t uid = 0;
  gid_t primary_group = 0;
};

// A group as the rule below needs it: `members` are the names listed in the
// group entry (its primary members are not listed there).
struct GroupEntry {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
};

// Whether `group` is a private group of `user` (a user private group, as a
// umask of 002 assumes): it bears the user's name, it is the user's primary
// group, it lists no one but the user, and no other account in `accounts`
// has it as its primary group. Its write bit then gives no one else access.
bool is_private_group(const GroupEntry& group, const AccountEntry& user,
                      const std::vector<AccountEntry>& accounts);

// The same rule applied to the system's account database (NSS), read anew
// on every call; false when the user or the group is unknown. Any thread:
// the walk over all accounts is serialised within the process.
bool is_private_group_of(gid_t group, uid_t user);

// How a reason names a group: "group NAME", or "group GID" when it has none.
std::string group_text(gid_t group);

}  // namespace tarno
