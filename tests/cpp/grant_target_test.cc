/*
 * Tests the decision whether a file may be given cap_net_admin, using real files, owners, modes,
 * ACLs, links and ELF images. An ownership case builds a fresh folder with a core in it, changes
 * something about it, takes the file's device and inode, asks for the grant, and reads the
 * capability back from the file. Those tests need root, because they give files to other users.
 * The later ones check the helper's input alone, meaning the path text and the caller's uid, and
 * run as anyone.
 */
#include "core_access/grant_target.h"

#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "access_acl.h"
#include "elf_image.h"
#include "locator/private_group.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

// These numbers are also written out in the expected refusals, and they serve as group ids too, so
// a change here must be carried into the tables.
constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;

// A folder under the test program's own, which only root may write: the
// system's temporary folder is writable by everyone, so nothing in it passes.
class TrustedDir {
 public:
  TrustedDir() {
    std::array<char, 4096> self{};
    // readlink does not end its result with a NUL, so the length it returns sets the end of the
    // string.
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    std::string pattern =
        (std::filesystem::path(std::string(self.data(), n > 0 ? n : 0)).parent_path() /
         "grant-test-XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp has replaced the X's in place, so `pattern` now holds the real name. It makes the
    // folder with mode 0700, hence the chmod that follows.
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
  }
  // The destructor deletes the folder, so a copy would delete it while the other object still uses
  // it.
  TrustedDir(const TrustedDir&) = delete;
  TrustedDir& operator=(const TrustedDir&) = delete;
  ~TrustedDir() {
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

GrantTarget target_of(const std::string& path) {
  // stat follows links, so the device and inode are those of the file at the end, while the path
  // stays as it was asked for.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {path, st.st_dev, st.st_ino};
}

// The file's capabilities as text, "" when it has none.
std::string caps_of(const std::string& path) {
  cap_t caps = cap_get_file(path.c_str());
  if (!caps) return "";
  char* text = cap_to_text(caps, nullptr);
  std::string out = text;
  cap_free(text);
  cap_free(caps);
  return out;
}

// `core` and `asked` differ only in the cases that go through a link. The grant is requested for
// `asked`, and its effect is read from `core`.
struct Layout {
  TrustedDir dir;
  std::string core;   // where the core is
  std::string asked;  // the path the helper is given
  Layout() {
    ::mkdir(dir.file("bin").c_str(), 0755);
    core = dir.file("bin/tarno");
    testing::write_file(core, testing::build_elf({}).bytes);
    ::chmod(core.c_str(), 0755);
    asked = core;
  }
};

struct OwnerCase {
  const char* name;
  // An ASSERT that fails in here leaves only the lambda; the test body goes on after it.
  std::function<void(Layout&)> arrange;
  uid_t caller;
  // Empty: granted. "{dir}" and "{asked}" stand for the paths.
  const char* refusal;
};

std::string expand(std::string text, const Layout& l) {
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{dir}", l.dir.path()}, {"{asked}", l.asked}}) {
    // Replaces until the key is no longer found, so a value must not contain its own key or the
    // loop would not end. "{dir}/bin" becomes the temporary folder's path followed by "/bin".
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  }
  return text;
}

// Who asks matters as much as who owns: a file of uid 1000 is granted when that user asks and
// refused when root does. The sticky bit in 01777 does not excuse a folder that everyone may
// write.
const OwnerCase kOwnerCases[] = {
    {"RootsFile", [](Layout&) {}, kUser, ""},
    {"CallersFile", [](Layout& l) { ASSERT_EQ(::chown(l.core.c_str(), kUser, 0), 0); }, kUser, ""},
    {"CallersFolder", [](Layout& l) { ASSERT_EQ(::chown(l.dir.file("bin").c_str(), kUser, 0), 0); },
     kUser, ""},
    {"AnotherUsersFile", [](Layout& l) { ASSERT_EQ(::chown(l.core.c_str(), kOther, 0), 0); }, kUser,
     "Refusing {asked}: it belongs to another user (uid 1001)"},
    {"UsersFileWhenRootAsks", [](Layout& l) { ASSERT_EQ(::chown(l.core.c_str(), kUser, 0), 0); }, 0,
     "Refusing {asked}: it belongs to another user (uid 1000)"},
    {"AnotherUsersFolder",
     [](Layout& l) { ASSERT_EQ(::chown(l.dir.file("bin").c_str(), kOther, 0), 0); }, kUser,
     "Refusing {asked}: {dir}/bin belongs to another user (uid 1001)"},
    {"FolderWritableByOthers",
     [](Layout& l) { ASSERT_EQ(::chmod(l.dir.file("bin").c_str(), 01777), 0); }, kUser,
     "Refusing {asked}: {dir}/bin is world-writable"},
    {"FolderWritableByItsGroup",
     [](Layout& l) { ASSERT_EQ(::chmod(l.dir.file("bin").c_str(), 0775), 0); }, kUser,
     "Refusing {asked}: {dir}/bin is writable by group root"},
    {"FolderAboveWritableByOthers",
     [](Layout& l) { ASSERT_EQ(::chmod(l.dir.path().c_str(), 0757), 0); }, kUser,
     "Refusing {asked}: {dir} is world-writable"},
    {"TrustedLinkOnTheWay",
     [](Layout& l) {
       ASSERT_EQ(::symlink("bin", l.dir.file("link").c_str()), 0);
       l.asked = l.dir.file("link/tarno");
     },
     kUser, ""},
    {"AnotherUsersLinkOnTheWay",
     [](Layout& l) {
       ASSERT_EQ(::symlink("bin", l.dir.file("link").c_str()), 0);
       // lchown changes the link itself. chown would follow it and give away the bin folder, which
       // is a different case.
       ASSERT_EQ(::lchown(l.dir.file("link").c_str(), kOther, 0), 0);
       l.asked = l.dir.file("link/tarno");
     },
     kUser, "Refusing {asked}: {dir}/link is a link owned by another user"},
    {"LinkOnTheWayToAnOpenFolder",
     [](Layout& l) {
       ::mkdir(l.dir.file("open").c_str(), 0777);
       // The umask takes bits away from the mode given to mkdir, typically turning 0777 into 0755,
       // so the mode is set again explicitly.
       ASSERT_EQ(::chmod(l.dir.file("open").c_str(), 0777), 0);
       ASSERT_EQ(::rename(l.core.c_str(), l.dir.file("open/tarno").c_str()), 0);
       l.core = l.dir.file("open/tarno");
       // The link is relative to bin, so bin/up/tarno leads to open/tarno. The folders named in
       // the asked path are all in order; the open one is reached only by following the link.
       ASSERT_EQ(::symlink("../open", l.dir.file("bin/up").c_str()), 0);
       l.asked = l.dir.file("bin/up/tarno");
     },
     kUser, "Refusing {asked}: {dir}/open is world-writable"},
    {"FileWritableByOthers", [](Layout& l) { ASSERT_EQ(::chmod(l.core.c_str(), 0757), 0); }, kUser,
     "Refusing {asked}: it is world-writable"},
    {"FileWritableByAnotherGroup",
     [](Layout& l) {
       // The owner stays root and others may not write (0775), so the group is the only ground for
       // refusal.
       ASSERT_EQ(::chown(l.core.c_str(), 0, kOther), 0);
       ASSERT_EQ(::chmod(l.core.c_str(), 0775), 0);
     },
     kUser, "Refusing {asked}: it is writable by group 1001"},
    {"AclLetsAnotherUserWrite",
     [](Layout& l) {
       ASSERT_EQ(testing::set_access_acl(l.core, {{false, kOther, true}}), 0);
     },
     kUser, "Refusing {asked}: an ACL on it grants write to uid 1001"},
    {"AclLetsAnotherGroupWrite",
     [](Layout& l) {
       ASSERT_EQ(testing::set_access_acl(l.core, {{true, kOther, true}}), 0);
     },
     kUser, "Refusing {asked}: an ACL on it grants write to group 1001"},
    {"AclLetsAnotherUserRead",
     [](Layout& l) {
       // The same kind of entry as in the first ACL case but without write, which shows that an
       // entry for another user is no obstacle in itself.
       ASSERT_EQ(testing::set_access_acl(l.core, {{false, kOther, false}}), 0);
     },
     kUser, ""},
    // The capability reaches the loader and the libraries it loads.
    {"ElfWhoseLoaderOthersCanChange",
     [](Layout& l) {
       ::mkdir(l.dir.file("open").c_str(), 0777);
       ASSERT_EQ(::chmod(l.dir.file("open").c_str(), 0777), 0);
       // No ld.so is created: that others could put one into the open folder is enough. The core
       // and the folders above it are left in order.
       testing::write_file(l.core,
                           testing::build_elf({true, false, l.dir.file("open/ld.so"), {}}).bytes);
     },
     kUser,
     "Refusing {asked}: its program interpreter {dir}/open/ld.so can be changed by another "
     "account: {dir}/open is world-writable"},
    {"ElfWithALibraryFolderOfAnotherUser",
     [](Layout& l) {
       ::mkdir(l.dir.file("lib").c_str(), 0755);
       ASSERT_EQ(::chown(l.dir.file("lib").c_str(), kOther, 0), 0);
       // $ORIGIN is the folder of the core, here {dir}/bin, so the second entry leads to
       // {dir}/lib. The refusal quotes the entry as the file spells it and gives the resolved
       // folder in the reason.
       testing::write_file(
           l.core,
           testing::build_elf({true, false, "/bin/sh", {{DT_RUNPATH, "/usr/lib:$ORIGIN/../lib"}}})
               .bytes);
     },
     kUser,
     "Refusing {asked}: its library folder $ORIGIN/../lib can be changed by another account: "
     "{dir}/lib belongs to another user (uid 1001)"},
    // The loader searches hardware-capability subfolders first.
    {"ElfWithAnOpenHardwareSubfolderInItsLibraryFolder",
     [](Layout& l) {
       ASSERT_EQ(::mkdir(l.dir.file("lib").c_str(), 0755), 0);
       ASSERT_EQ(::mkdir(l.dir.file("lib/tls").c_str(), 0777), 0);
       // The library folder itself stays at 0755; only the subfolder is open to others, so looking
       // at the named folder alone would miss it.
       ASSERT_EQ(::chmod(l.dir.file("lib/tls").c_str(), 0777), 0);
       testing::write_file(
           l.core,
           testing::build_elf({true, false, "/bin/sh", {{DT_RUNPATH, l.dir.file("lib")}}}).bytes);
     },
     kUser,
     "Refusing {asked}: its library folder {dir}/lib can be changed by another account: "
     "{dir}/lib/tls is world-writable"},
    {"ElfWithADependencyAuditLibraryOfAnotherUser",
     [](Layout& l) {
       // An empty file will do, because its owner is the ground for refusal, not its content.
       testing::write_file(l.dir.file("libaudit.so"), "");
       ASSERT_EQ(::chown(l.dir.file("libaudit.so").c_str(), kOther, 0), 0);
       testing::write_file(
           l.core,
           testing::build_elf({true, false, "/bin/sh", {{DT_DEPAUDIT, l.dir.file("libaudit.so")}}})
               .bytes);
     },
     kUser,
     "Refusing {asked}: its library {dir}/libaudit.so can be changed by another account: "
     "{dir}/libaudit.so belongs to another user (uid 1001)"},
    {"ElfWithAnInterpreterNameThatBreaksTheLine",
     [](Layout& l) {
       testing::write_file(l.core,
                           testing::build_elf({true, false, "ld.so\nGranted\xc2\x9b", {}}).bytes);
     },
     kUser,
     "Refusing {asked}: its program interpreter ld.so\\x0AGranted\\u009B is named relative to "
     "the working folder"},
    {"ElfOfTheSystemsLoader",
     [](Layout& l) {
       // A library named without a folder, with no search path in the file, leaves only the
       // system's own places to look, so nothing here is under another account's control.
       testing::write_file(
           l.core, testing::build_elf({true, false, "/bin/sh", {{DT_NEEDED, "libc.so.6"}}}).bytes);
     },
     kUser, ""},
    // A capability on a script does nothing: its interpreter is what runs.
    {"Script", [](Layout& l) { testing::write_file(l.core, "#!/bin/sh\nexec tarno \"$@\"\n"); },
     kUser,
     "Refusing {asked}: it is a script (it starts with #!), on which file capabilities have no "
     "effect"},
};

class GrantOwnership : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(GrantOwnership, GrantsOnlyWhatRootAndTheCallerAloneControl) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  const OwnerCase& c = GetParam();
  Layout l;
  // Must run before target_of, since a case may move the core, write it anew or change the asked
  // path, and the identity has to be that of the final file.
  c.arrange(l);
  const Result<void> granted = grant_tunnel_capability(target_of(l.asked), c.caller);
  if (std::string(c.refusal).empty()) {
    ASSERT_TRUE(granted) << granted.error();
    // In libcap's notation "ep" means effective and permitted, without inheritable.
    EXPECT_EQ(caps_of(l.core), "cap_net_admin=ep");
  } else {
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error(), expand(c.refusal, l));
    // A refusal must also leave the file untouched, not merely return the right text.
    EXPECT_EQ(caps_of(l.core), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GrantOwnership, ::testing::ValuesIn(kOwnerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With umask 002 and a group of their own, a user's files and folders are
// group-writable, and that group is no one else.
TEST(GrantOwnership, WritableByTheCallersPrivateGroupIsGranted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  if (!is_private_group_of(kUser, kUser)) {
    GTEST_SKIP() << "this system has no private group for uid " << kUser;
  }
  Layout l;
  for (const std::string& path : {l.dir.file("bin"), l.core}) {
    ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(path.c_str(), path == l.core ? 0775 : 02775), 0);
  }
  const Result<void> granted = grant_tunnel_capability(target_of(l.core), kUser);
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_EQ(caps_of(l.core), "cap_net_admin=ep");
  // For anyone else that group is another user's.
  ASSERT_EQ(::chown(l.dir.file("bin").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(l.dir.file("bin").c_str(), 0755), 0);
  // The bin folder has just been given back to root with mode 0755. Otherwise the refusal would be
  // about that folder, not about the file's group, which is to be the only objection left.
  ASSERT_EQ(::chown(l.core.c_str(), 0, kUser), 0);
  ASSERT_EQ(::chmod(l.core.c_str(), 0775), 0);
  const Result<void> other = grant_tunnel_capability(target_of(l.core), kOther);
  ASSERT_FALSE(other);
  // Built with group_text because the name of this group differs between systems.
  EXPECT_EQ(other.error(), "Refusing " + l.core + ": it is writable by " + group_text(kUser));
}

struct PathCase {
  const char* name;
  const char* path;
  // nullptr: accepted.
  const char* refusal;
};

// A control character is replaced as a whole, so the two bytes \xc2\x85 (U+0085) give one
// replacement character, while the invalid \xc0\xaf gives one for each byte. The first refusal is
// split into two literals because a "b" right after \xBD would be read as another hex digit.
const PathCase kPathCases[] = {
    {"Plain", "/usr/bin/tarno", nullptr},
    {"Accented", "/opt/caf\xc3\xa9/tarno", nullptr},
    {"LineFeed", "/opt/a\nb/tarno",
     "Refusing /opt/a\xEF\xBF\xBD"
     "b/tarno: its name contains a control character"},
    {"Escape", "/opt/\x1b[2J/tarno",
     "Refusing /opt/\xEF\xBF\xBD[2J/tarno: its name contains a control character"},
    {"Delete", "/opt/\x7f/tarno",
     "Refusing /opt/\xEF\xBF\xBD/tarno: its name contains a control character"},
    {"NextLineC1", "/opt/\xc2\x85/tarno",
     "Refusing /opt/\xEF\xBF\xBD/tarno: its name contains a control character"},
    {"Latin1Byte", "/opt/caf\xe9/tarno",
     "Refusing /opt/caf\xEF\xBF\xBD/tarno: its name is not valid UTF-8"},
    {"Overlong", "/opt/\xc0\xaf/tarno",
     "Refusing /opt/\xEF\xBF\xBD\xEF\xBF\xBD/tarno: its name is not valid UTF-8"},
};

class GrantPathText : public ::testing::TestWithParam<PathCase> {};

TEST_P(GrantPathText, RefusesWhatTheDialogCannotShow) {
  const PathCase& c = GetParam();
  const Result<GrantTarget> parsed = parse_grant_args({c.path, "1", "2"});
  if (!c.refusal) {
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed.value().path, c.path);
    EXPECT_EQ(unshowable_path_refusal(c.path), std::nullopt);
  } else {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.refusal);
    // Both ways to the check must give the same text: the helper's argument parser and the
    // function that can be called on its own.
    EXPECT_EQ(unshowable_path_refusal(c.path), std::optional<std::string>(c.refusal));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GrantPathText, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct CallerCase {
  const char* name;
  // nullopt means that the variable is not set at all, which is different from being set to an
  // empty string.
  std::optional<std::string> pkexec_uid;
  std::optional<uid_t> caller;  // nullopt: refused
};

// Unset means root ran the helper directly, but an empty value is refused. 4294967295 is the uid_t
// value -1, which system calls use for "no user", and 4294967296 would wrap to 0, which is root,
// if it were cut to 32 bits.
const CallerCase kCallerCases[] = {
    {"RootDirectly", std::nullopt, 0},
    {"User", "1000", 1000},
    {"Root", "0", 0},
    {"Empty", "", std::nullopt},
    {"Negative", "-1", std::nullopt},
    {"NotANumber", "1000x", std::nullopt},
    {"NoOne", "4294967295", std::nullopt},
    {"TooLarge", "4294967296", std::nullopt},
};

class GrantCaller : public ::testing::TestWithParam<CallerCase> {};

TEST_P(GrantCaller, IsWhoPkexecNamesElseRoot) {
  const CallerCase& c = GetParam();
  const Result<uid_t> caller = grant_caller(c.pkexec_uid);
  // Stops the test on a mismatch, so that value() is read below only when there is one.
  ASSERT_EQ(static_cast<bool>(caller), c.caller.has_value());
  if (c.caller) {
    EXPECT_EQ(caller.value(), *c.caller);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GrantCaller, ::testing::ValuesIn(kCallerCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarno
