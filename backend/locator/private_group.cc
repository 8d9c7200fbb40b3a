#include "locator/private_group.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace tarno {
namespace {

// Big enough for nearly every entry; a larger one is retried with more.
constexpr std::size_t kFirstBufferSize = 4096;
constexpr std::size_t kLargestBuffer = 1 << 20;

std::optional<AccountEntry> account_of(uid_t uid) {
  for (std::size_t size = kFirstBufferSize; size <= kLargestBuffer; size *= 4) {
    std::vector<char> buf(size);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int err = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
    if (err == ERANGE) continue;
    if (err != 0 || found == nullptr) return std::nullopt;
    return AccountEntry{entry.pw_name, entry.pw_uid, entry.pw_gid};
  }
  return std::nullopt;
}

std::optional<GroupEntry> group_of(gid_t gid) {
  for (std::size_t size = kFirstBufferSize; size <= kLargestBuffer; size *= 4) {
    std::vector<char> buf(size);
    struct group entry {};
    struct group* found = nullptr;
    const int err = ::getgrgid_r(gid, &entry, buf.data(), buf.size(), &found);
    if (err == ERANGE) continue;
    if (err != 0 || found == nullptr) return std::nullopt;
    GroupEntry out{entry.gr_name, entry.gr_gid, {}};
    for (char** member = entry.gr_mem; member && *member; ++member)
      out.members.emplace_back(*member);
    return out;
  }
  return std::nullopt;
}

// Visits every entry of an account database (passwd or group) through its
// reentrant calls; false when it could not be read to its end, which must
// not pass for "no one else".
template <typename Entry, typename Visit>
bool visit_every_entry(void (*rewind)(), int (*next)(Entry*, char*, std::size_t, Entry**),
                       void (*done)(), Visit visit) {
  // The set/get/end calls share one position per process and database.
  static std::mutex walking;
  const std::lock_guard<std::mutex> lock(walking);
  rewind();
  std::vector<char> buf(kFirstBufferSize);
  bool complete = false;
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int err = next(&entry, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < kLargestBuffer) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (err == ENOENT) {
      complete = true;
      break;
    }
    if (err != 0 || found == nullptr) break;
    visit(entry);
  }
  done();
  return complete;
}

// Every account whose primary group is `gid`.
std::optional<std::vector<AccountEntry>> accounts_with_primary_group(gid_t gid) {
  std::vector<AccountEntry> out;
  const bool complete = visit_every_entry<struct passwd>(
      &::setpwent, &::getpwent_r, &::endpwent, [&](const struct passwd& entry) {
        if (entry.pw_gid == gid) out.push_back({entry.pw_name, entry.pw_uid, entry.pw_gid});
      });
  if (!complete) return std::nullopt;
  return out;
}

// The members of every group entry that carries `gid`: a second entry with
// the same number (`groupadd -o`, another name service) gives its members the
// group as much as the first.
std::optional<std::vector<std::string>> members_of_every_entry(gid_t gid) {
  std::vector<std::string> out;
  const bool complete = visit_every_entry<struct group>(
      &::setgrent, &::getgrent_r, &::endgrent, [&](const struct group& entry) {
        if (entry.gr_gid != gid) return;
        for (char** member = entry.gr_mem; member && *member; ++member) out.emplace_back(*member);
      });
  if (!complete) return std::nullopt;
  return out;
}

}  // namespace

bool is_private_group(const GroupEntry& group, const AccountEntry& user,
                      const std::vector<AccountEntry>& accounts) {
  if (group.name != user.name || group.gid != user.primary_group) return false;
  const bool only_the_user = std::all_of(group.members.begin(), group.members.end(),
                                         [&](const std::string& m) { return m == user.name; });
  if (!only_the_user) return false;
  return std::none_of(accounts.begin(), accounts.end(), [&](const AccountEntry& a) {
    return a.primary_group == group.gid && a.uid != user.uid;
  });
}

bool is_private_group_of(gid_t group, uid_t user) {
  const std::optional<AccountEntry> account = account_of(user);
  const std::optional<GroupEntry> entry = group_of(group);
  if (!account || !entry) return false;
  // Cheap refusals first: most groups fail on the name.
  if (!is_private_group(*entry, *account, {})) return false;
  std::optional<std::vector<std::string>> members = members_of_every_entry(group);
  if (!members) return false;
  GroupEntry every_entry = *entry;
  every_entry.members = std::move(*members);
  const std::optional<std::vector<AccountEntry>> others = accounts_with_primary_group(group);
  return others && is_private_group(every_entry, *account, *others);
}

std::string group_text(gid_t group) {
  const std::optional<GroupEntry> entry = group_of(group);
  return "group " + (entry ? entry->name : std::to_string(group));
}

}  // namespace tarno
