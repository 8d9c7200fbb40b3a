/*
 * Runs tarno_bin against development trees built on disk and checks two results: the path it
 * returns and the exact warnings it gives. The fixture supplies the environment lookup, the two
 * candidate paths and the sink for warnings, so a test's outcome rests on the files it lays out
 * rather than on the caller's environment. Two tables drive the bulk of it: one varies
 * modification times, the other starts from a debug build newer than the release build, lets a
 * row's callback spoil it, and reads from the fallback which builds were refused. The tests after
 * them cover private groups, a missing /proc, odd paths, the TARNO_BIN override and the default
 * sources.
 */
#include "locator/tarno_bin.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "access_acl.h"
#include "core_test_support.h"
#include "elf_image.h"
#include "locator/owned_path.h"
#include "locator/private_group.h"

namespace tarno {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Modification time of a development build; absent = the file does not exist.
struct Build {
  time_t sec;
  // Decides only when the seconds are equal. It goes to utimensat unchanged, so it must stay
  // within 0 to 999,999,999.
  long nsec;
};

// Base for the times in the tables; rows add or subtract a few seconds, and only the differences
// between files matter.
constexpr time_t kDay = 1'700'000'000;
// An account that is neither the user nor root (the rows that need it run as root).
constexpr uid_t kOtherUser = 4242;

// Creates the file at `path` (and its folders, 0755) with the given time.
void make_build(const std::string& path, Build time) {
  // An ofstream creates no folders, so the parents have to exist before the file is opened.
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary and closes at the end of this statement. The text is therefore on
  // disk before the time is set below; a later flush would move the modification time to the
  // present.
  std::ofstream(path) << "core";
  // Set outright because the umask shapes a new file's mode: under umask 002 it would be
  // group-writable and could be judged differently.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  // utimensat takes the access time first and the modification time second; both get the same
  // value here.
  const timespec times[2] = {{time.sec, time.nsec}, {time.sec, time.nsec}};
  // Has to follow the write, which sets the modification time itself; the chmod in between does
  // not touch it. A failed ASSERT in a helper like this one returns from the helper alone, and the
  // calling test goes on with its failure recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// chmod ignores the umask, so the mode is exactly the one given, and it follows links, so a link's
// target is what changes.
void set_mode(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); }

// Changes one entry and not what lies below it: giving {tree} away leaves the builds inside it
// with the user. lchown acts on a link itself, which the rows about links owned by another user
// depend on.
void give_away(const std::string& path) {
  ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
}

// Gives the file to a group that is no one's private group, with `mode`.
void share_with_another_group(const std::string& path, mode_t mode) {
  // A uid of -1 leaves the owner as it is, so the group is the one thing for the locator to object
  // to. Handing a file to a group the caller is not in needs root, hence needs_root in the rows
  // that use this.
  ASSERT_EQ(::lchown(path.c_str(), static_cast<uid_t>(-1), kOtherUser), 0) << path;
  set_mode(path, mode);
}

// A grant reads as: is it a group, which id, may it write. So {false, 4242, true} lets user 4242
// write and {true, 4242, true} lets group 4242 write.
void set_acl(const std::string& path, std::vector<testing::AclGrant> grants) {
  ASSERT_EQ(testing::set_access_acl(path, std::move(grants)), 0) << path;
}

// A development tree in a folder of the test's own below the build tree:
// the system's temporary folder is writable by everyone, so nothing there
// would ever count as the user's.
class LocatorTest : public ::testing::Test {
 protected:
  // Trust in a build depends on the folders above it too. If the base is already refused, the rows
  // would fail for a reason outside the tree they arrange, so the test is skipped, and a skip in
  // SetUp keeps its body from running.
  void SetUp() override {
    const OwnedPath base = walk_owned_path(dir_.path().string(), ::geteuid());
    if (base.distrust)
      GTEST_SKIP() << "the build tree itself is not the user's: " << *base.distrust;
  }

  // Without an argument TARNO_BIN looks unset, whatever the real environment holds. The warning
  // callback keeps a pointer to the fixture, so the returned sources must not outlive the test.
  // The candidates go in as debug, then release, which is also the order in which the tables
  // expect their warnings.
  LocatorSources sources(std::optional<std::string> tarno_bin_value = std::nullopt) {
    return {
        [value = std::move(tarno_bin_value)](std::string_view name) -> std::optional<std::string> {
          // Any other name is reported as unset, so a lookup of a different variable cannot slip
          // into a result.
          return name == "TARNO_BIN" ? value : std::nullopt;
        },
        {debug_, release_},
        [this](const std::string& line) { warnings_.push_back(line); }};
  }

  // Has to be declared before the paths below: members are initialised in order of declaration,
  // and their initialisers call dir_.file().
  TempDir dir_{OWNED_TEST_BASE};
  std::string tree_ = dir_.file("tarno");
  std::string debug_ = dir_.file("tarno/build/debug/tarno");
  std::string release_ = dir_.file("tarno/build/release/tarno");
  // Grows over every call of tarno_bin in one test and is not cleared in between, so a check on it
  // covers the earlier calls too.
  std::vector<std::string> warnings_;
};

struct NewestCase {
  // Becomes the last part of the test's name, so googletest needs it unique in the table and made
  // of letters, digits or underscores.
  const char* name;
  std::optional<Build> debug;
  std::optional<Build> release;
  const char* expected;  // "debug", "release" or the bare name
};

// A table test needs a fixture class carrying its own row type; deriving from LocatorTest brings
// the tree and the check in SetUp along.
class Locator : public LocatorTest, public ::testing::WithParamInterface<NewestCase> {};

TEST_P(Locator, ChoosesTheNewestDevelopmentBuild) {
  const NewestCase& c = GetParam();
  // A row without a time leaves the file out altogether, which is how absence is tested.
  if (c.debug) make_build(debug_, *c.debug);
  if (c.release) make_build(release_, *c.release);
  const std::map<std::string, std::string> paths = {{"debug", debug_}, {"release", release_}};
  // An expected name that is not a key of the map is taken literally, which is how "tarno", the
  // bare name, gets through.
  const std::string expected = paths.count(c.expected) ? paths.at(c.expected) : c.expected;
  EXPECT_EQ(tarno_bin(sources()), expected);
  // front() is evaluated only when the check fails, and then the vector has an element, so the
  // message cannot read from an empty one.
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// Close calls are what matter here. With equal seconds, 500,000,001 ns beats 500,000,000 ns. A
// build at kDay + 1 s and 0 ns beats one at kDay and 999,999,999 ns, which a comparison of
// nanoseconds alone would get wrong. Equal times go to release although debug is listed first, and
// a time of 0 is a real time, not a sign that the file is missing.
INSTANTIATE_TEST_SUITE_P(
    Table, Locator,
    ::testing::Values(NewestCase{"OnlyRelease", std::nullopt, Build{kDay, 0}, "release"},
                      NewestCase{"OnlyDebug", Build{kDay, 0}, std::nullopt, "debug"},
                      NewestCase{"DebugNewer", Build{kDay + 1, 0}, Build{kDay, 0}, "debug"},
                      NewestCase{"ReleaseNewer", Build{kDay, 0}, Build{kDay + 1, 0}, "release"},
                      NewestCase{"DebugNewerByOneNanosecond", Build{kDay, 500'000'001},
                                 Build{kDay, 500'000'000}, "debug"},
                      NewestCase{"SecondsBeforeNanoseconds", Build{kDay + 1, 0},
                                 Build{kDay, 999'999'999}, "debug"},
                      NewestCase{"TieGoesToRelease", Build{kDay, 123}, Build{kDay, 123}, "release"},
                      NewestCase{"EpochCountsAsPresent", Build{0, 0}, std::nullopt, "debug"},
                      NewestCase{"Neither", std::nullopt, std::nullopt, "tarno"}),
    [](const auto& info) { return info.param.name; });

// Paths a row names: {base} the test's folder, {tree} the development tree,
// {debug} the debug build.
struct Paths {
  // Filled by position as base, tree, debug; all three are strings, so a swapped order would still
  // compile.
  std::string base, tree, debug;
  // Takes the text by value and edits that copy, so a row's template can be expanded again.
  std::string operator()(std::string text) const {
    // The first pair spells out its type so that the list can be deduced; the second half is a
    // reference, so the paths are not copied. The keys are replaced in this order.
    for (const auto& [key, value] : {std::pair<std::string, const std::string&>{"{base}", base},
                                     {"{tree}", tree},
                                     {"{debug}", debug}}) {
      // Searches from the start until the key is gone, so "{debug}: {debug} is world-writable"
      // gets both places filled. A path that itself contained the key would keep this loop running
      // for ever.
      for (std::size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    }
    return text;
  }
};

struct TrustCase {
  const char* name;
  // Spoils (or not) the newer debug build of a tree in which both builds
  // are the user's; the release build is older.
  std::function<void(const Paths&)> arrange;
  bool needs_root;  // to give a file to another account
  // A key of the map in the test body: "debug", "release", or "tarno" when both builds are
  // refused. Another word makes at() throw.
  const char* chosen;
  // Templates with {base}, {tree} and {debug}, expanded before the comparison. An empty list
  // demands that nothing was warned of.
  std::vector<const char*> warnings;  // each line, in order
};

// A file the user owns elsewhere in the test's folder, newer than both builds.
std::string elsewhere_build(const Paths& p, const std::string& folder = "elsewhere") {
  // The file is called tarno in whatever folder it is put, so a link to the folder can stand in
  // for build/debug and still lead to a core.
  const std::string path = p.base + "/" + folder + "/tarno";
  // Ten seconds past kDay beats the debug build at kDay + 1, so what a link leads to is also newer
  // than the release build.
  make_build(path, Build{kDay + 10, 0});
  return path;
}

// Makes `path` a script whose first line is `first_line` ({base} expanded),
// newer than both builds.
void make_script(const Paths& p, const std::string& path, const std::string& first_line) {
  // Goes first because it creates the folders and the file that the script's text is then written
  // to.
  make_build(path, Build{kDay + 20, 0});
  // The second line gives the script a body; the rows are about the first line, which names the
  // interpreter.
  testing::write_file(path, p(first_line) + "\nexec true\n");
}

// Makes `path` an ELF program with `interpreter` (none when empty) and
// `dynamic` entries, each with {base} and {tree} expanded, newer than both
// builds.
void make_elf(const Paths& p, const std::string& path, const std::string& interpreter,
              std::vector<std::pair<std::int64_t, std::string>> dynamic = {}) {
  make_build(path, Build{kDay + 20, 0});
  // The list came in by value, so expanding the placeholders here leaves the caller's entries
  // alone. Expansion has to precede build_elf, which puts the strings into the file's bytes.
  for (auto& entry : dynamic) entry.second = p(entry.second);
  testing::write_file(path, testing::build_elf({true, false, p(interpreter), dynamic}).bytes);
}

// A folder of the test's own that everyone may write.
std::string open_folder(const Paths& p) {
  fs::create_directories(p.base + "/open");
  // create_directories is subject to the umask, and 022 would leave 0755; the explicit mode is
  // what opens the folder. Calling this for a folder that exists already does no harm.
  set_mode(p.base + "/open", 0777);
  return p.base + "/open";
}

// Takes the link first and its target second, the reverse of create_symlink. That call fails when
// the name is taken, so the old entry goes first; remove takes away a link rather than its target,
// and a missing entry is no error.
void relink(const std::string& link, const std::string& target) {
  fs::remove(link);
  fs::create_symlink(target, link);
}

class LocatorTrust : public LocatorTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(LocatorTrust, RunsOnlyWhatNoOtherAccountCanChange) {
  const TrustCase& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  // Both builds exist before the row changes anything, with debug one second newer. An untouched
  // tree thus yields debug, "release" shows that debug was refused, and "tarno" that both were.
  make_build(debug_, Build{kDay + 1, 0});
  make_build(release_, Build{kDay, 0});
  const Paths paths{dir_.path().string(), tree_, debug_};
  c.arrange(paths);
  const std::map<std::string, std::string> chosen = {
      {"debug", debug_}, {"release", release_}, {"tarno", "tarno"}};
  EXPECT_EQ(tarno_bin(sources()), chosen.at(c.chosen));
  std::vector<std::string> expected;
  for (const char* line : c.warnings) expected.push_back(paths(line));
  // Compares whole lines, their number and their order, so an extra warning fails a row as surely
  // as a missing one.
  EXPECT_EQ(warnings_, expected);
}

// A row gives its name, the change to the tree, whether that needs root, the build chosen and the
// warnings. The rows go from modes and ACLs through owners and links to what a script or an ELF
// program runs. Damage within build/debug leaves the release build usable, while damage to {tree}
// or {tree}/build takes both away and so expects two warnings.
INSTANTIATE_TEST_SUITE_P(
    Table, LocatorTrust,
    ::testing::Values(
        TrustCase{"AllTheUsers", [](const Paths&) {}, false, "debug", {}},
        TrustCase{"CoreWritableByAnotherGroup",
                  [](const Paths& p) { share_with_another_group(p.debug, 0775); },
                  true,
                  "release",
                  {"skipped the development build {debug}: {debug} is writable by group 4242"}},
        TrustCase{"CoreWritableByOthers",
                  [](const Paths& p) { set_mode(p.debug, 0757); },
                  false,
                  "release",
                  {"skipped the development build {debug}: {debug} is world-writable"}},
        TrustCase{"FolderWritableByAnotherGroup",
                  [](const Paths& p) { share_with_another_group(p.tree + "/build/debug", 0775); },
                  true,
                  "release",
                  {"skipped the development build {debug}: {tree}/build/debug is writable by "
                   "group 4242"}},
        // The group bits are the ACL's mask then: what counts is who is named.
        TrustCase{"AclLetsAnotherUserWriteAFolder",
                  [](const Paths& p) {
                    // Write access to the folder is enough to replace the core in it, even though
                    // the core's own mode is untouched. An owner may set an ACL, so this needs no
                    // root.
                    set_acl(p.tree + "/build/debug", {{false, kOtherUser, true}});
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: an ACL on {tree}/build/debug grants "
                   "write to uid 4242"}},
        TrustCase{"AclLetsAnotherGroupWriteTheCore",
                  [](const Paths& p) {
                    set_acl(p.debug, {{true, kOtherUser, true}});
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: an ACL on {debug} grants write to group "
                   "4242"}},
        TrustCase{"AclLetsAnotherUserOnlyRead",
                  [](const Paths& p) {
                    // The same kind of entry without write access must not cost the build its
                    // place: what matters is the right granted, not that another account is named.
                    set_acl(p.debug, {{false, kOtherUser, false}});
                  },
                  false,
                  "debug",
                  {}},
        // A sticky folder keeps others from renaming what is in it, but they
        // can still make what is missing: it counts as writable.
        TrustCase{"StickyFolderWritableByEveryone",
                  [](const Paths& p) { set_mode(p.tree + "/build", 01777); },
                  false,
                  "tarno",
                  {"skipped the development build {debug}: {tree}/build is world-writable",
                   "skipped the development build {tree}/build/release/tarno: {tree}/build is "
                   "world-writable"}},
        TrustCase{"CoreOfAnotherUser",
                  [](const Paths& p) { give_away(p.debug); },
                  true,
                  "release",
                  {"skipped the development build {debug}: {debug} belongs to another user (uid "
                   "4242)"}},
        TrustCase{"FolderOfAnotherUser",
                  [](const Paths& p) { give_away(p.tree); },
                  true,
                  "tarno",
                  {"skipped the development build {debug}: {tree} belongs to another user (uid "
                   "4242)",
                   "skipped the development build {tree}/build/release/tarno: {tree} belongs to "
                   "another user (uid 4242)"}},
        TrustCase{"LinkOfTheUserToACoreOfTheUsers",
                  [](const Paths& p) { relink(p.debug, elsewhere_build(p)); },
                  false,
                  "debug",
                  {}},
        TrustCase{"RelativeLinkUpAndDown",
                  [](const Paths& p) {
                    elsewhere_build(p);
                    // A relative target starts at the folder holding the link. From
                    // {tree}/build/debug three steps up lead to {base}, and elsewhere/./tarno then
                    // names the file just made; the "." on the way must change nothing.
                    relink(p.debug, "../../../elsewhere/./tarno");
                  },
                  false,
                  "debug",
                  {}},
        TrustCase{"LinkedFolderOfTheUsers",
                  [](const Paths& p) {
                    elsewhere_build(p);
                    // A link cannot take the name of an existing folder, so the folder and the
                    // debug build in it go first. Afterwards {debug} leads to
                    // {base}/elsewhere/tarno, because the file names agree.
                    fs::remove_all(p.tree + "/build/debug");
                    fs::create_directory_symlink(p.base + "/elsewhere", p.tree + "/build/debug");
                  },
                  false,
                  "debug",
                  {}},
        TrustCase{"LinkOwnedByAnotherUser",
                  [](const Paths& p) {
                    relink(p.debug, elsewhere_build(p));
                    // Changes the owner of the link and not of its target, so the target still
                    // passes and the link is the sole reason for the refusal.
                    give_away(p.debug);
                  },
                  true,
                  "release",
                  {"skipped the development build {debug}: {debug} is a link owned by another "
                   "user"}},
        TrustCase{"LinkIntoAFolderWritableByOthers",
                  [](const Paths& p) {
                    relink(p.debug, elsewhere_build(p, "open"));
                    // The target is the user's and has mode 0755; what fails is the folder it lies
                    // in, where others could put a different file under its name.
                    set_mode(p.base + "/open", 0777);
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: {base}/open is world-writable"}},
        TrustCase{"LinkToACoreWritableByAnotherGroup",
                  [](const Paths& p) {
                    const std::string target = elsewhere_build(p);
                    // The mode is changed on the target, so the warning names
                    // {base}/elsewhere/tarno and not the link that led there.
                    share_with_another_group(target, 0775);
                    relink(p.debug, target);
                  },
                  true,
                  "release",
                  {"skipped the development build {debug}: {base}/elsewhere/tarno is writable by "
                   "group 4242"}},
        TrustCase{"FolderLinkOfAnotherUserOnTheWay",
                  [](const Paths& p) {
                    elsewhere_build(p);
                    fs::remove_all(p.tree + "/build/debug");
                    fs::create_directory_symlink(p.base + "/elsewhere", p.tree + "/build/debug");
                    // The link stands for a folder in the middle of the path. Its target and the
                    // core are the user's, so this catches a check that looks at the last
                    // component alone.
                    give_away(p.tree + "/build/debug");
                  },
                  true,
                  "release",
                  {"skipped the development build {debug}: {tree}/build/debug is a link owned by "
                   "another user"}},
        // ".." after a link leaves the folder the link led to, not the one
        // that holds the link, as the system resolves it.
        TrustCase{"DotDotAfterALinkIsWhereTheLinkLed",
                  [](const Paths& p) {
                    fs::create_directories(p.base + "/open/inner");
                    make_build(p.base + "/open/tarno", Build{kDay + 10, 0});
                    set_mode(p.base + "/open", 0777);
                    fs::create_directory_symlink(p.base + "/open/inner",
                                                 p.tree + "/build/debug/hop");
                    // hop leads to {base}/open/inner, so hop/.. is {base}/open and the core is
                    // {base}/open/tarno, in a folder open to everyone. Shortening the text instead
                    // would turn hop/../tarno into tarno, which is this very link.
                    relink(p.debug, "hop/../tarno");
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: {base}/open is world-writable"}},
        // A script's interpreter receives its arguments, the auth key among
        // them: it must pass the same test, and the search goes on if not.
        TrustCase{"ScriptOfASystemInterpreter",
                  [](const Paths& p) { make_script(p, p.debug, "#! /bin/sh -e"); },
                  false,
                  "debug",
                  {}},
        TrustCase{"ScriptOfTheUsersInterpreter",
                  [](const Paths& p) {
                    // The interpreter is a script as well, so the check has two steps to follow:
                    // {debug} to {base}/elsewhere/tarno, and from there to /bin/sh. Each passes,
                    // so the build is kept.
                    make_script(p, elsewhere_build(p), "#!/bin/sh");
                    make_script(p, p.debug, "#!{base}/elsewhere/tarno");
                  },
                  false,
                  "debug",
                  {}},
        TrustCase{
            "ScriptOfAnInterpreterInAFolderWritableByOthers",
            [](const Paths& p) {
              elsewhere_build(p, "open");
              set_mode(p.base + "/open", 0777);
              // The script itself passes every test of owner and mode; it is refused for its
              // interpreter alone, which is why the warning names the interpreter before the
              // reason.
              make_script(p, p.debug, "#!{base}/open/tarno");
            },
            false,
            "release",
            {"skipped the development build {debug}: it runs the interpreter {base}/open/tarno, "
             "and {base}/open is world-writable"}},
        TrustCase{"ScriptOfAnInterpreterOfAnotherUser",
                  [](const Paths& p) {
                    give_away(elsewhere_build(p));
                    // What follows the first blank is an argument, not part of the path: the
                    // warning must name {base}/elsewhere/tarno without "arg".
                    make_script(p, p.debug, "#!{base}/elsewhere/tarno arg");
                  },
                  true,
                  "release",
                  {"skipped the development build {debug}: it runs the interpreter "
                   "{base}/elsewhere/tarno, and {base}/elsewhere/tarno belongs to another user "
                   "(uid 4242)"}},
        TrustCase{"ScriptWhoseInterpretersInterpreterIsOpen",
                  [](const Paths& p) {
                    elsewhere_build(p, "open");
                    set_mode(p.base + "/open", 0777);
                    // Builds a chain of three: {debug} runs elsewhere/tarno, which runs
                    // open/tarno. Only the last lies in an open folder, and the warning names the
                    // script in the middle, whose first line leads there.
                    make_script(p, elsewhere_build(p), "#!{base}/open/tarno");
                    make_script(p, p.debug, "#!{base}/elsewhere/tarno");
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: {base}/elsewhere/tarno runs the "
                   "interpreter {base}/open/tarno, and {base}/open is world-writable"}},
        TrustCase{"ScriptThroughEnv",
                  [](const Paths& p) { make_script(p, p.debug, "#!/usr/bin/env sh"); },
                  false,
                  "release",
                  {"skipped the development build {debug}: it runs the interpreter /usr/bin/env, "
                   "which finds its program on PATH only when it starts"}},
        // env under another name is env all the same.
        TrustCase{"ScriptThroughALinkToEnv",
                  [](const Paths& p) {
                    // Nothing exists at {base}/e yet, so the removal in relink does nothing. The
                    // warning gives the interpreter as the script names it, not the path the link
                    // leads to.
                    relink(p.base + "/e", "/usr/bin/env");
                    make_script(p, p.debug, "#!{base}/e sh");
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: it runs the interpreter {base}/e, "
                   "which finds its program on PATH only when it starts"}},
        TrustCase{"ScriptWithARelativeInterpreter",
                  [](const Paths& p) { make_script(p, p.debug, "#!bin/sh"); },
                  false,
                  "release",
                  {"skipped the development build {debug}: it runs the interpreter bin/sh, named "
                   "relative to the working folder"}},
        TrustCase{"ScriptWithAMissingInterpreter",
                  [](const Paths& p) { make_script(p, p.debug, "#!{base}/missing/sh"); },
                  false,
                  "release",
                  {"skipped the development build {debug}: it runs the interpreter "
                   "{base}/missing/sh, which is not there"}},
        // An ELF program runs its loader (PT_INTERP) with the auth key, and
        // that loader loads libraries from the folders RUNPATH and RPATH name.
        TrustCase{"ElfOfTheSystemsLoaderAndTheUsersLibraries",
                  [](const Paths& p) {
                    fs::create_directories(p.tree + "/build/lib");
                    // /bin/sh serves as an interpreter that exists on the system. $ORIGIN/../lib
                    // becomes {tree}/build/debug/../lib, the folder made above. {tree}/no-lib does
                    // not exist, which is accepted because the folder it would be made in belongs
                    // to the user. ${ORIGIN} is the same name in braces.
                    make_elf(p, p.debug, "/bin/sh",
                             {{DT_NEEDED, "libc.so.6"},
                              {DT_RUNPATH, "$ORIGIN/../lib:/usr/lib:{tree}/no-lib"},
                              {DT_RPATH, "${ORIGIN}"}});
                  },
                  false,
                  "debug",
                  {}},
        TrustCase{"ElfLoaderInAFolderWritableByOthers",
                  [](const Paths& p) {
                    // The loader's own owner and mode are in order; the open folder around it is
                    // what lets another account swap it.
                    make_build(open_folder(p) + "/ld.so", Build{kDay, 0});
                    make_elf(p, p.debug, "{base}/open/ld.so");
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: its program interpreter "
                   "{base}/open/ld.so can be changed by another account: {base}/open is "
                   "world-writable"}},
        TrustCase{"ElfLoaderOfAnotherUser",
                  [](const Paths& p) {
                    give_away(elsewhere_build(p));
                    make_elf(p, p.debug, "{base}/elsewhere/tarno");
                  },
                  true,
                  "release",
                  {"skipped the development build {debug}: its program interpreter "
                   "{base}/elsewhere/tarno can be changed by another account: "
                   "{base}/elsewhere/tarno belongs to another user (uid 4242)"}},
        TrustCase{"ElfLoaderMissing",
                  [](const Paths& p) { make_elf(p, p.debug, "{base}/missing/ld.so"); },
                  false,
                  "release",
                  {"skipped the development build {debug}: its program interpreter "
                   "{base}/missing/ld.so is not there"}},
        TrustCase{"ElfLoaderNamedRelatively",
                  [](const Paths& p) { make_elf(p, p.debug, "lib/ld.so"); },
                  false,
                  "release",
                  {"skipped the development build {debug}: its program interpreter lib/ld.so is "
                   "named relative to the working folder"}},
        TrustCase{"ElfLibraryFolderBesideItWritableByOthers",
                  [](const Paths& p) {
                    fs::create_directories(p.tree + "/build/lib");
                    set_mode(p.tree + "/build/lib", 0777);
                    // The colon separates two entries: /usr/lib passes and the second is refused.
                    // The warning repeats the entry as the file has it and then names the folder
                    // it resolves to.
                    make_elf(p, p.debug, "/bin/sh", {{DT_RUNPATH, "/usr/lib:$ORIGIN/../lib"}});
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: its library folder $ORIGIN/../lib can "
                   "be changed by another account: {tree}/build/lib is world-writable"}},
        // $ORIGIN is the folder of the file itself, past every link.
        TrustCase{"ElfOriginIsWhereTheLinkLeads",
                  [](const Paths& p) {
                    const std::string target = elsewhere_build(p);
                    // The program lies in {base}/elsewhere, so $ORIGIN/lib is the open folder made
                    // below. Taken from the link's place it would be {tree}/build/debug/lib, a
                    // missing folder in a folder of the user's, and the build would wrongly pass.
                    make_elf(p, target, "/bin/sh", {{DT_RPATH, "$ORIGIN/lib"}});
                    fs::create_directories(p.base + "/elsewhere/lib");
                    set_mode(p.base + "/elsewhere/lib", 0777);
                    relink(p.debug, target);
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: its library folder $ORIGIN/lib can be "
                   "changed by another account: {base}/elsewhere/lib is world-writable"}},
        // Not there yet, but another account could make it.
        TrustCase{"ElfMissingLibraryFolderInAFolderWritableByOthers",
                  [](const Paths& p) {
                    // Makes the open folder but no lib in it; with no interpreter named in the
                    // program, that missing entry is the one thing to judge.
                    open_folder(p);
                    make_elf(p, p.debug, "", {{DT_RPATH, "{base}/open/lib"}});
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: its library folder {base}/open/lib can "
                   "be changed by another account: {base}/open is world-writable"}},
        // To the loader an empty entry is the working folder.
        TrustCase{"ElfEmptyLibraryFolder",
                  [](const Paths& p) { make_elf(p, p.debug, "", {{DT_RUNPATH, "/usr/lib:"}}); },
                  false,
                  "release",
                  {"skipped the development build {debug}: its library folder (empty) is named "
                   "relative to the working folder"}},
        TrustCase{"ElfRelativeLibraryFolder",
                  [](const Paths& p) { make_elf(p, p.debug, "", {{DT_RUNPATH, "lib"}}); },
                  false,
                  "release",
                  {"skipped the development build {debug}: its library folder lib is named "
                   "relative to the working folder"}},
        TrustCase{"ElfLibraryFolderTheLoaderFillsIn",
                  [](const Paths& p) { make_elf(p, p.debug, "", {{DT_RUNPATH, "/usr/$LIB"}}); },
                  false,
                  "release",
                  {"skipped the development build {debug}: its library folder /usr/$LIB holds a "
                   "name the loader fills in when it runs"}},
        TrustCase{"ElfLibraryByPathInAFolderWritableByOthers",
                  [](const Paths& p) {
                    open_folder(p);
                    // A needed library with a slash in its name is loaded from that path and not
                    // searched for, so its folder counts although no RUNPATH names it. The library
                    // itself does not exist here.
                    make_elf(p, p.debug, "", {{DT_NEEDED, "{base}/open/libx.so"}});
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: its library {base}/open/libx.so can be "
                   "changed by another account: {base}/open is world-writable"}},
        // A library in a folder of the user's is judged by itself too, and
        // so is what it loads, with its own $ORIGIN.
        TrustCase{"ElfLibraryInTheUsersFolderWritableByOthers",
                  [](const Paths& p) {
                    make_build(p.tree + "/build/lib/libcore.so", Build{kDay, 0});
                    // The folder stays closed to others and the file alone is open. Its text is
                    // not a library, yet its mode still has it refused: what others may write
                    // could become one.
                    set_mode(p.tree + "/build/lib/libcore.so", 0666);
                    // Folder and name are joined as {tree}/build/debug/../lib/libcore.so. The
                    // warning keeps that spelling for the library and gives the resolved path as
                    // the place that is open.
                    make_elf(p, p.debug, "",
                             {{DT_RUNPATH, "$ORIGIN/../lib"}, {DT_NEEDED, "libcore.so"}});
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: its library "
                   "{tree}/build/debug/../lib/libcore.so can be changed by another account: "
                   "{tree}/build/lib/libcore.so is world-writable"}},
        // The loader searches hardware-capability subfolders before the
        // folder itself.
        TrustCase{"ElfLibraryFolderWithAnOpenHardwareSubfolder",
                  [](const Paths& p) {
                    fs::create_directories(p.tree + "/build/lib/glibc-hwcaps/x86-64-v2");
                    // Opens the innermost folder alone. lib itself stays in order and no library
                    // is needed by name, so the refusal can come only from looking into the
                    // subfolders.
                    set_mode(p.tree + "/build/lib/glibc-hwcaps/x86-64-v2", 0777);
                    make_elf(p, p.debug, "", {{DT_RUNPATH, "$ORIGIN/../lib"}});
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: its library folder $ORIGIN/../lib can "
                   "be changed by another account: "
                   "{tree}/build/lib/glibc-hwcaps/x86-64-v2 is world-writable"}},
        TrustCase{"ElfLibraryInAHardwareSubfolderWritableByOthers",
                  [](const Paths& p) {
                    // The library exists only two levels down, in tls/x86_64, not directly in lib;
                    // a lookup of lib/libcore.so would find nothing to object to.
                    make_build(p.tree + "/build/lib/tls/x86_64/libcore.so", Build{kDay, 0});
                    set_mode(p.tree + "/build/lib/tls/x86_64/libcore.so", 0666);
                    make_elf(p, p.debug, "",
                             {{DT_RUNPATH, "{tree}/build/lib"}, {DT_NEEDED, "libcore.so"}});
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: its library "
                   "{tree}/build/lib/tls/x86_64/libcore.so can be changed by another account: "
                   "{tree}/build/lib/tls/x86_64/libcore.so is world-writable"}},
        // The loader runs audit libraries alongside the program.
        TrustCase{"ElfAuditLibraryInAFolderWritableByOthers",
                  [](const Paths& p) {
                    open_folder(p);
                    // The audit entry is a list split at colons, like a search path: the first
                    // part passes and the second, in the open folder, is refused.
                    make_elf(p, p.debug, "", {{DT_AUDIT, "/usr/lib:{base}/open/libaudit.so"}});
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: its library {base}/open/libaudit.so "
                   "can be changed by another account: {base}/open is world-writable"}},
        // Names from the file cannot forge a second line or a terminal sequence.
        TrustCase{"ElfNamesShownEscaped",
                  [](const Paths& p) {
                    // The entry holds a newline, an escape character, a byte that is not UTF-8 and
                    // a backslash. They must appear as \x0A, \x1B, \xFF and a doubled backslash;
                    // doubling it keeps a real backslash apart from an escape. The entry is
                    // refused at all because it is a relative path.
                    make_elf(p, p.debug, "",
                             {{DT_RUNPATH, "lib\nskipped nothing\x1b[2J\xff\\"}});
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: its library folder "
                   "lib\\x0Askipped nothing\\x1B[2J\\xFF\\\\ is named relative to the "
                   "working folder"}},
        // The loader passes over a file of that name that is no library.
        TrustCase{"ElfLibraryFolderHoldingAFileThatIsNoLibrary",
                  [](const Paths& p) {
                    // The file holds the plain text "core" and has mode 0755, so others cannot
                    // change it and it has no libraries of its own to follow. The same file with
                    // mode 0666 is refused in a row above.
                    make_build(p.tree + "/build/lib/libcore.so", Build{kDay, 0});
                    make_elf(p, p.debug, "",
                             {{DT_RUNPATH, "{tree}/build/lib"}, {DT_NEEDED, "libcore.so"}});
                  },
                  false,
                  "debug",
                  {}},
        TrustCase{"ElfLibraryWhoseOwnLibraryFolderIsOpen",
                  [](const Paths& p) {
                    fs::create_directories(p.tree + "/build/plugins");
                    set_mode(p.tree + "/build/plugins", 0777);
                    // make_elf creates build/lib on the way. From there $ORIGIN/../plugins is
                    // {tree}/build/plugins, the folder opened above.
                    make_elf(p, p.tree + "/build/lib/libcore.so", "",
                             {{DT_RUNPATH, "$ORIGIN/../plugins"}});
                    // The program's own entries pass; the trouble is one step further, in what
                    // libcore.so names. The warning therefore gives the library first and then the
                    // library's folder.
                    make_elf(p, p.debug, "",
                             {{DT_RUNPATH, "{tree}/build/lib"}, {DT_NEEDED, "libcore.so"}});
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: its library "
                   "{tree}/build/lib/libcore.so, and its library folder $ORIGIN/../plugins can "
                   "be changed by another account: {tree}/build/plugins is world-writable"}},
        TrustCase{"ElfHeadersCutShort",
                  [](const Paths& p) {
                    make_elf(p, p.debug, "/bin/sh");
                    // 40 bytes keep the mark at the start that tells an ELF file but fall short of
                    // a whole header, 52 bytes for 32-bit and 64 for 64-bit files. The build is
                    // refused because what it would load cannot be read.
                    fs::resize_file(p.debug, 40);
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: its ELF header is cut short"}},
        TrustCase{"ScriptOfAnElfWithALibraryFolderWritableByOthers",
                  [](const Paths& p) {
                    open_folder(p);
                    // Mixes the two kinds of check: the script's interpreter is an ELF program, so
                    // its library folders have to be examined as if it were the core itself.
                    make_elf(p, elsewhere_build(p), "/bin/sh", {{DT_RUNPATH, "{base}/open"}});
                    make_script(p, p.debug, "#!{base}/elsewhere/tarno");
                  },
                  false,
                  "release",
                  {"skipped the development build {debug}: {base}/elsewhere/tarno is an ELF "
                   "program, and its library folder {base}/open can be changed by another "
                   "account: {base}/open is world-writable"}},
        // No interpreter named: the system refuses to run it, so it hands
        // nothing on.
        TrustCase{"BareHashBang",
                  [](const Paths& p) { make_script(p, p.debug, "#!"); },
                  false,
                  "debug",
                  {}},
        // Absent is absent: nothing to warn of, wherever it would have been.
        TrustCase{"DanglingLink",
                  [](const Paths& p) { relink(p.debug, p.base + "/missing"); },
                  false,
                  "release",
                  {}},
        TrustCase{"MissingCoreInAFolderWritableByOthers",
                  [](const Paths& p) {
                    // Without the core, the open folder is no longer worth a warning; absence has
                    // to be settled before trust is judged.
                    fs::remove(p.debug);
                    set_mode(p.tree + "/build/debug", 0777);
                  },
                  false,
                  "release",
                  {}}),
    [](const auto& info) { return info.param.name; });

// With umask 002 a user's folders and files are group-writable; a group of
// their own gives no one else access.
TEST_F(LocatorTest, WritableByTheUsersPrivateGroupIsTheUsers) {
  // Accounts may share a common primary group. Group write access would then rightly be refused,
  // so there is nothing to test.
  if (!is_private_group_of(::getegid(), ::geteuid())) {
    GTEST_SKIP() << "the user's group here is not a private group";
  }
  make_build(debug_, Build{kDay + 1, 0});
  make_build(release_, Build{kDay, 0});
  // Covers the folders from the tree down to the core as well as the core: one of them left with
  // another group would get the build refused.
  for (const std::string& path : {tree_, tree_ + "/build", tree_ + "/build/debug", debug_}) {
    // A new file can inherit its group from the folder it is made in, so the group is set
    // outright; -1 leaves the owner alone.
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), ::getegid()), 0) << path;
    // The same mode as in the rows about group 4242. There it costs the build its place and here
    // it must not, so whose group it is makes the difference.
    set_mode(path, 0775);
  }
  EXPECT_EQ(tarno_bin(sources()), debug_);
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

// Without /proc (a container that mounts none) a build is still read to
// check what it runs; what cannot be judged without it says why.
TEST_F(LocatorTest, WithoutProcReadsTheBuildAndSaysWhatItCannotJudge) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc needs a mount namespace of our own";
  make_build(release_, Build{kDay, 0});
  make_build(debug_, Build{kDay + 1, 0});
  // Turns the newer build into a script, so choosing it without a warning shows that its first
  // line and interpreter could be checked without /proc.
  testing::write_file(debug_, "#!/bin/sh\nexec true\n");
  // Fixed modes keep the umask out of it: a group-writable folder raises the question of its ACL,
  // which cannot be answered without /proc, and then the debug build would be refused too.
  for (const std::string& folder : {tree_, tree_ + "/build", tree_ + "/build/debug"})
    set_mode(folder, 0755);
  // Group write access on this folder is what makes the locator ask for its ACL, so the release
  // build is the one it cannot judge.
  share_with_another_group(tree_ + "/build/release", 0775);

  // An empty file system over /proc, in a mount namespace of one thread's
  // own: the rest of the test program keeps the system's.
  std::string report = "no namespace";
  // unshare acts on the calling thread, and the new namespace goes away with it, so nothing needs
  // unmounting. The join comes before report is read, so the thread and the test do not touch it
  // at the same time.
  std::thread([&] {
    // The order matters: first a namespace of its own, then every mount in it made private, and
    // then the empty file system. Without the private step a mount could spread back to the
    // system's namespace and hide /proc there.
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0) {
      report = tarno_bin(sources());
      // The path comes first and each warning follows on a line of its own, so one comparison
      // covers both.
      for (const std::string& line : warnings_) report += "\n" + line;
    }
  }).join();
  // The text is unchanged when one of the three calls failed, for instance in a container that
  // forbids mounts; the locator was not run then.
  if (report == "no namespace") GTEST_SKIP() << "no mount namespace could be made here";
  // The debug build is chosen and the release build is still reported, so a usable newer build
  // does not keep the other from being judged.
  EXPECT_EQ(report, debug_ + "\nskipped the development build " + release_ +
                        ": cannot read the ACL of " + tree_ +
                        "/build/release without /proc, which is not mounted");
}

TEST_F(LocatorTest, ADirectoryCountsAsPresentAndALinkByItsTargetsTime) {
  // Makes a folder where the core should be. Nothing demands a regular file, so it counts as a
  // candidate with its own time.
  fs::create_directories(debug_);
  const timespec old_time[2] = {{kDay, 0}, {kDay, 0}};
  // Sets the folder's time back to kDay so that the link made below, created just now, is newer
  // than it while the link's target is older.
  ASSERT_EQ(::utimensat(AT_FDCWD, debug_.c_str(), old_time, 0), 0);
  EXPECT_EQ(tarno_bin(sources()), debug_);

  const std::string target = dir_.file("older-target");
  // 100 seconds older than the debug entry. Judged by its target the release link loses; judged by
  // its own time it would win.
  make_build(target, Build{kDay - 100, 0});
  fs::create_directories(fs::path(release_).parent_path());
  fs::create_symlink(target, release_);
  EXPECT_EQ(tarno_bin(sources()), debug_) << "the link's own (new) time must not count";
}

TEST_F(LocatorTest, ALoopOfLinksIsAbsent) {
  fs::create_directories(fs::path(debug_).parent_path());
  // The link names itself, so following it ends in an error from the system rather than in a file.
  // That counts as a missing build: the release build is taken and no warning given.
  fs::create_symlink(debug_, debug_);
  make_build(release_, Build{kDay, 0});
  EXPECT_EQ(tarno_bin(sources()), release_);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(LocatorTest, CandidateWithNulIsAbsent) {
  // The system would see the path only up to the NUL, which names a file here.
  make_build(debug_, Build{kDay, 0});
  // The length of 5 covers the NUL and ".bak"; without it the string would end at the NUL and add
  // nothing. Cut there, the path names the debug build made above, so a missing check for NUL
  // would return a path instead of the bare name. Both callbacks are null, and the call has to
  // cope with that.
  const LocatorSources nul_in_path = {nullptr, {debug_ + std::string("\0.bak", 5)}, nullptr};
  EXPECT_EQ(tarno_bin(nul_in_path), "tarno");
}

TEST_F(LocatorTest, TarnoBinWinsWhenSetAndValidUtf8) {
  make_build(release_, Build{kDay, 0});
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // The release build exists throughout, so getting it back means that the value was ignored. The
  // byte FF occurs nowhere in UTF-8, and C0 AF is an overlong form of "/", which a strict decoder
  // has to refuse although its bit pattern looks plausible.
  const Case cases[] = {
      {dir_.file("does/not/exist"), dir_.file("does/not/exist")},  // no existence check
      {"  spaced $HOME ~  ", "  spaced $HOME ~  "},                // no trimming, no expansion
      {"", ""},                                                    // empty stays empty
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {std::string("bad\xFF"), release_},  // not UTF-8: as if unset
      {std::string("\xC0\xAF"), release_},
      {std::nullopt, release_},
  };
  for (const Case& c : cases) {
    // PrintToString names the failing value in the message, also when it is unset or holds bytes
    // that cannot be printed.
    EXPECT_EQ(tarno_bin(sources(c.value)), c.expected) << ::testing::PrintToString(c.value);
  }
}

TEST(LocatorDefaults, ReadsTheProcessEnvironmentAnew) {
  {
    ScopedEnv bin("TARNO_BIN", "/first/tarno");
    EXPECT_EQ(tarno_bin(), "/first/tarno");
  }
  {
    // A second value in the same process: a result remembered from the first call would show up
    // here as /first/tarno.
    ScopedEnv bin("TARNO_BIN", "/second/tarno");
    EXPECT_EQ(tarno_bin(), "/second/tarno");
  }
  // Not UTF-8, so it counts as unset and the builds decide. It stays in force to the end of the
  // test, which hides a TARNO_BIN that the caller may have set.
  ScopedEnv bad("TARNO_BIN", "\xFF");
  // Only a build configured with a development tree has the two builds.
  const std::vector<std::string> builds = default_locator_sources().candidates;
  EXPECT_EQ(builds, development_builds());
  if (!builds.empty()) {
    // An ASSERT, because the lines below index both elements and must not run with fewer.
    ASSERT_EQ(builds.size(), 2u);
    EXPECT_TRUE(builds[0].ends_with("/build/debug/tarno")) << builds[0];
    EXPECT_TRUE(builds[1].ends_with("/build/release/tarno")) << builds[1];
  }
  // Which builds exist on this machine is unknown, so the default call is compared with one given
  // the same candidates and no environment, rather than with a fixed path.
  EXPECT_EQ(tarno_bin(), tarno_bin({nullptr, builds, nullptr}));
}

}  // namespace
}  // namespace tarno
