// What the keys commands do to a file as a user who is not root would see
// it: a file that user may not write stays as it is, even where the user may
// make files beside it; a file the user may write keeps its owner, group,
// mode, ACL, extended attributes and links.

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "keys/keys_file.h"
#include "state_folder.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

namespace fs = std::filesystem;
using testing::in_child;
using testing::kNobody;
using testing::TempDir;

constexpr gid_t kKeysGroup = 1234;  // the user's supplementary group
constexpr uid_t kRoot = 0;

using testing::read_file;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The file's owner, group, mode, link count and every extended attribute
// (the ACL is "system.posix_acl_access").
struct Attributes {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  nlink_t links;
  std::map<std::string, std::string> extended;
  bool operator==(const Attributes&) const = default;
  friend void PrintTo(const Attributes& a, std::ostream* os) {
    *os << a.uid << ":" << a.gid << " " << std::oct << a.mode << std::dec << " links " << a.links;
    for (const auto& [name, value] : a.extended) *os << " " << name << "(" << value.size() << ")";
  }
};

Attributes attributes_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  Attributes a{st.st_uid, st.st_gid, st.st_mode & 07777, st.st_nlink, {}};
  char names[4096];
  const ssize_t n = listxattr(path.c_str(), names, sizeof names);
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(strlen(names + i)) + 1) {
    char value[4096];
    const ssize_t size = getxattr(path.c_str(), names + i, value, sizeof value);
    if (size >= 0) a.extended[names + i] = std::string(value, static_cast<size_t>(size));
  }
  return a;
}

struct PermissionCase {
  const char* name;
  uid_t owner;
  gid_t group;
  mode_t mode;
  std::string acl;          // given to the file with setfacl -m, if any
  std::string default_acl;  // given to the directory with setfacl -d -m, if any
  bool extra_link;          // a second hard link beside it
  bool through_symlink;     // the commands name a symbolic link to the file
  bool allowed;             // the user may write the file
  friend void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }
};

class KeysFilePermissions : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(KeysFilePermissions, FileStaysAsTheUserMayExpect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the files other owners";
  const PermissionCase& c = GetParam();
  TempDir root;
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  // The user may make files in the directory: replacing by rename is open.
  const std::string dir = root.file("etc");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  if (!c.default_acl.empty()) {
    ASSERT_TRUE(run("setfacl -d -m " + c.default_acl + " " + dir));
  }

  const std::string file = dir + "/keys.txt";
  std::ofstream(file, std::ios::binary) << "a\nb\n";
  ASSERT_TRUE(run("setfacl -b " + file));  // nothing inherited from the directory
  ASSERT_EQ(chown(file.c_str(), c.owner, c.group), 0);
  ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
  if (!c.acl.empty()) {
    ASSERT_TRUE(run("setfacl -m " + c.acl + " " + file));
  }
  ASSERT_EQ(setxattr(file.c_str(), "user.origin", "panel-test", 10, 0), 0);
  std::set<std::string> names = {"keys.txt"};
  if (c.extra_link) {
    ASSERT_EQ(link(file.c_str(), (dir + "/other.txt").c_str()), 0);
    names.insert("other.txt");
  }
  std::string path = file;
  if (c.through_symlink) {
    path = dir + "/link.txt";
    ASSERT_EQ(symlink("keys.txt", path.c_str()), 0);
    names.insert("link.txt");
  }
  const Attributes before = attributes_of(file);
  const std::string state = testing::state_folder_for_dropped_root(root.path());

  const std::string got = in_child([&] {
    const gid_t groups[] = {kKeysGroup};
    if (setgroups(1, groups) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      return std::string("could not give up root");
    }
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    const auto outcome = [](const Result<void>& r) { return r ? std::string("(ok)") : r.error(); };
    return outcome(remove_key(path, "a")) + "|" + outcome(add_key(path, "c"));
  });

  const std::string denied = "Cannot open " + path + ": Permission denied (os error 13)";
  EXPECT_EQ(got, c.allowed ? "(ok)|(ok)" : denied + "|" + denied);
  EXPECT_EQ(read_file(file), c.allowed ? "b\nc\n" : "a\nb\n");
  EXPECT_EQ(attributes_of(file), before);
  if (c.extra_link) {
    EXPECT_EQ(read_file(dir + "/other.txt"), read_file(file));
  }
  if (c.through_symlink) {
    EXPECT_TRUE(fs::is_symlink(path));
  }
  std::set<std::string> now;
  for (const auto& entry : fs::directory_iterator(dir)) now.insert(entry.path().filename());
  EXPECT_EQ(now, names);  // nothing left beside it
}

INSTANTIATE_TEST_SUITE_P(
    AsAnotherUser, KeysFilePermissions,
    ::testing::Values(
        PermissionCase{"read_only_file_in_writable_directory", kRoot, kRoot, 0644, "", "", false,
                       false, false},
        PermissionCase{"group_may_only_read", kRoot, kKeysGroup, 0640, "", "", false, false, false},
        PermissionCase{"group_writable_through_supplementary_group", kRoot, kKeysGroup, 0660, "",
                       "", false, false, true},
        PermissionCase{"acl_lets_the_user_write", kRoot, kRoot, 0640, "u:65534:rw", "", false,
                       false, true},
        PermissionCase{"own_file_with_acl_for_others", kNobody, kNobody, 0640, "u:1235:r,g:1234:rw",
                       "", false, false, true},
        PermissionCase{"own_file_of_the_supplementary_group", kNobody, kKeysGroup, 02640, "", "",
                       false, false, true},
        PermissionCase{"directory_default_acl_not_given_to_the_file", kNobody, kNobody, 0600, "",
                       "u:1236:rwx", false, false, true},
        PermissionCase{"hard_linked_file", kNobody, kNobody, 0600, "", "", true, false, true},
        PermissionCase{"symbolic_link", kNobody, kNobody, 0640, "", "", false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarno
