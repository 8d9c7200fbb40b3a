/*
 * Exercises the verdict on whether a located core program will be able to create its tunnel
 * device, and what is told when it cannot. The rules are first tried as a pure function on
 * invented file facts and panel credentials. The same verdict is then taken from real files in a
 * temporary directory, with the locator, the environment and the credentials replaced but the
 * inspection real, and followed into the problem text, the JSON and the plain report. The last
 * part sends commands through dispatch(), where a check held up in the file system must leave
 * other commands answering. Cases that set file capabilities or owners need root and are skipped
 * without it.
 */
#include "core_access/core_check.h"

#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/background_queue.h"
#include "commands/command_table.h"
#include "core_access/system_facts.h"
#include "locator/program_path.h"
#include "posted_work.h"
#include "recording_sink.h"
#include "test_fixtures.h"
#include "vpn/vpn_state.h"

namespace tarno {
namespace {

using testing::TempDir;

// ---- The kernel's rules, fact by fact ----

struct RuleCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only letters and digits; gtest rejects duplicates and other characters such as spaces.
  const char* name;
  CoreFileFacts file;
  PanelCredentials panel;
  TunnelCapability want;
};

// Models a file that carries some capability in any case: with net_admin false it is one holding
// only a different capability. That differs from kPlain, because even a foreign capability clears
// the ambient set at execve.
CoreFileFacts with_caps(bool net_admin, bool effective) {
  CoreFileFacts f;
  f.has_capabilities = true;
  f.net_admin_permitted = net_admin;
  f.effective = effective;
  return f;
}
const CoreFileFacts kPlain{};
const CoreFileFacts kSetUid{.setuid_root = true};
const CoreFileFacts kCapable = with_caps(true, true);
// Built by a lambda called on the spot, so the constant can start from with_caps() and change one
// field: a file that carries the capability but lies where the mount makes execve ignore it.
const CoreFileFacts kCapableOnNosuid = [] {
  CoreFileFacts f = with_caps(true, true);
  f.nosuid_mount = true;
  return f;
}();

// Relies on the defaults of PanelCredentials describing an ordinary user's process. The table
// expects kCapable with user() to give kFileCapability, so a default that withheld the bounding
// set would turn that row to kNone.
PanelCredentials user() { return {}; }
PanelCredentials root() { return {.root = true}; }
// User ID 0 alone grants nothing here: when root is not special to the kernel, a plain file
// started by it gains no capability, while a file capability still counts.
const PanelCredentials kPowerlessRoot{.root = true, .root_is_special = false};
const PanelCredentials kNoNewPrivs{.no_new_privs = true};
const PanelCredentials kRootUnbounded{.root = true, .net_admin_bounded = false};
const PanelCredentials kAmbientUser{.net_admin_ambient = true};
// Both at once is the subtle combination: the ambient set may carry the capability across execve,
// but no_new_privs keeps the file from adding anything the panel does not hold already.
const PanelCredentials kAmbientNoNewPrivs{.no_new_privs = true, .net_admin_ambient = true};

class TunnelRules : public ::testing::TestWithParam<RuleCase> {};

// Touches no file and needs no privileges, so these rules are checked even where the tests on real
// files are skipped.
TEST_P(TunnelRules, FollowExecve) {
  EXPECT_EQ(tunnel_capability(GetParam().file, GetParam().panel), GetParam().want);
}

using enum TunnelCapability;
// Each row gives the file, the panel and the one source expected to win. For example,
// AmbientClearedBySetUid expects kSetUidRoot, not kAmbient: the set-user-ID bit clears the ambient
// set but brings root's powers itself. RootOutsideBoundingSet expects kNone although both root and
// the file would grant the capability, since the bounding set limits either.
const RuleCase kRuleCases[] = {
    {"CapabilitySet", kCapable, user(), kFileCapability},
    {"PermittedButNotEffective", with_caps(true, false), user(), kNone},
    {"OtherCapabilityOnly", with_caps(false, true), user(), kNone},
    {"NotSet", kPlain, user(), kNone},
    {"SetUidRoot", kSetUid, user(), kSetUidRoot},
    {"PanelRunsAsRoot", kPlain, root(), kPanelRoot},
    {"RootWithoutItsPowers", kPlain, kPowerlessRoot, kNone},
    {"RootWithoutPowersButCapability", kCapable, kPowerlessRoot, kFileCapability},
    {"CapabilityOnNosuidMount", kCapableOnNosuid, user(), kNone},
    {"SetUidUnderNoNewPrivs", kSetUid, kNoNewPrivs, kNone},
    {"CapabilityUnderNoNewPrivs", kCapable, kNoNewPrivs, kNone},
    {"RootOutsideBoundingSet", kCapable, kRootUnbounded, kNone},
    {"Ambient", kPlain, kAmbientUser, kAmbient},
    {"AmbientClearedByFileCapabilities", with_caps(false, true), kAmbientUser, kNone},
    {"AmbientClearedBySetUid", kSetUid, kAmbientUser, kSetUidRoot},
    // no_new_privs ignores a set-user-ID bit, not a file capability: that
    // still clears the ambient set, and the file gives only what is held.
    {"AmbientUnderNoNewPrivs", kPlain, kAmbientNoNewPrivs, kAmbient},
    {"AmbientUnderNoNewPrivsKeptBySetUid", kSetUid, kAmbientNoNewPrivs, kAmbient},
    {"AmbientUnderNoNewPrivsClearedByOtherCapability", with_caps(false, true), kAmbientNoNewPrivs,
     kNone},
    {"AmbientUnderNoNewPrivsKeptByTheCapability", kCapable, kAmbientNoNewPrivs, kAmbient},
    {"AmbientUnderNoNewPrivsOnNosuid", kCapableOnNosuid, kAmbientNoNewPrivs, kAmbient},
};

INSTANTIATE_TEST_SUITE_P(Cases, TunnelRules, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The check on real files ----

// Writes an executable file at `path` with `mode`: a program's head, as
// the check reads only that.
void make_program(const std::string& path, mode_t mode = 0755) {
  // The literal is split after \x7f because a hex escape takes in as many hex digits as follow:
  // written in one piece, the E of ELF would become part of the escape.
  testing::write_file(path,
                      "\x7f"
                      "ELF\n");
  // chmod sets the exact mode whatever the umask, including the set-user-ID bit of 04755. A failed
  // ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Sets `text` ("cap_net_admin+ep") as the file's capabilities; needs root.
void set_caps(const std::string& path, const char* text) {
  // cap_from_text allocates the set, and it must go back through cap_free. The result of
  // cap_set_file is therefore kept and asserted only after the release, as a failing ASSERT
  // returns at once.
  cap_t caps = cap_from_text(text);
  ASSERT_NE(caps, nullptr);
  const int r = cap_set_file(path.c_str(), caps);
  cap_free(caps);
  ASSERT_EQ(r, 0) << "cap_set_file " << path;
}

// Begins with the system's sources and replaces three of them, so `inspect` still reads the real
// file. The env replacement ignores the name asked for and answers path_list for any variable,
// nullopt meaning unset. Values are captured by copy, so the sources stay usable after the
// arguments are gone.
CoreCheckSources sources_for(const std::string& located, PanelCredentials panel,
                             std::optional<std::string> path_list = std::nullopt) {
  CoreCheckSources s = system_core_check_sources();
  s.locate = [located] { return located; };
  s.env = [path_list](std::string_view) { return path_list; };
  s.panel = [panel] { return panel; };
  return s;
}

// The one problem a grant can cure; the file test compares a row's text with this one to decide
// whether canGrant must be true. The wording must stay equal to what lacks_capability_text()
// builds, which other tests here expect for the same situation.
constexpr const char* kLacks =
    "The core at {path} cannot create its tunnel device: it lacks the CAP_NET_ADMIN capability.";
// This text and the two after it describe obstacles that setting the file capability would not
// remove, so rows that use them expect canGrant to be false.
constexpr const char* kNotBoundedText =
    "The core at {path} cannot create its tunnel device: CAP_NET_ADMIN is not in the panel's "
    "bounding set, so no program it starts can hold it, and Grant would not help.";
constexpr const char* kScriptText =
    "The core at {path} cannot create its tunnel device: it is a script (it starts with #!), on "
    "which file capabilities have no effect, so Grant would not help.";
constexpr const char* kNoNewPrivsText =
    "The core at {path} cannot create its tunnel device: the panel runs with no_new_privs, so file "
    "capabilities cannot take effect and Grant would not help.";

struct FileCase {
  // Used as the test name's suffix, under the same limits as in RuleCase.
  const char* name;
  // Makes the core in `dir` and returns what the locator names.
  std::string (*make)(const TempDir& dir);
  // Given to the check in place of the test process's real credentials. The test runs as root to
  // prepare the files, yet a row with user() is judged as if an ordinary user ran the panel.
  PanelCredentials panel;
  bool can;
  // The problem shown, "" for none; {path} stands for the file found.
  const char* problem;
  // False only in rows where no core exists. The expected problem is then taken from
  // core_not_found_text() and the row's own `problem` is not compared with the check's.
  bool found = true;
};

class CoreCheckOnFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(CoreCheckOnFiles, FindsWhatTheCoreCanDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting file capabilities and owners needs root";
  TempDir dir;
  const FileCase& c = GetParam();
  const std::string located = c.make(dir);
  // The temporary directory also serves as the search path, so a recipe that returns the bare name
  // "tarno" is looked up there and cannot meet a core installed on the machine.
  const CoreCheck check = check_core(sources_for(located, c.panel, dir.path().string()));
  EXPECT_EQ(check.can_create_tunnel(), c.can);
  EXPECT_EQ(check.file.has_value(), c.found);
  std::string want = c.found ? c.problem : core_not_found_text(located);
  if (check.file) {
    // Every row that finds a core names its real file "tarno", even when the locator returns a
    // link. Comparing with the canonical path therefore proves that links are resolved and the
    // target is reported.
    const std::string real = std::filesystem::canonical(dir.file("tarno")).string();
    EXPECT_EQ(check.file->path, real);
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(check.file->device, st.st_dev);
    EXPECT_EQ(check.file->inode, st.st_ino);
    // 6 is the length of "{path}". The real path is known only now, after the recipe has made the
    // file.
    if (const size_t at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, real);
  }
  EXPECT_EQ(check.problem, want);
  const auto json = nlohmann::json::parse(core_check_json(check));
  EXPECT_EQ(json["canCreateTunnel"], c.can);
  EXPECT_EQ(json["found"], c.found);
  EXPECT_EQ(json["problem"].is_null(), want.empty());
  // Grant is offered exactly where the capability is what is missing.
  EXPECT_EQ(json["canGrant"], c.found && std::string(c.problem) == kLacks);
}

const FileCase kFileCases[] = {
    {"CapabilitySet",
     [](const TempDir& d) {
       make_program(d.file("tarno"));
       set_caps(d.file("tarno"), "cap_net_admin+ep");
       return d.file("tarno");
     },
     user(), true, ""},
    {"NotSet",
     [](const TempDir& d) {
       make_program(d.file("tarno"));
       return d.file("tarno");
     },
     user(), false, kLacks},
    {"SetUidRoot",
     [](const TempDir& d) {
       // The owner is root because the test itself runs as root, which is what makes the bit
       // count; the next row has the same mode with another owner and must fail.
       make_program(d.file("tarno"), 04755);
       return d.file("tarno");
     },
     user(), true, ""},
    {"SetUidOtherUser",
     [](const TempDir& d) {
       make_program(d.file("tarno"), 04755);
       // EXPECT rather than ASSERT, since the lambda returns a string and ASSERT can only be used
       // in functions returning void.
       EXPECT_EQ(::chown(d.file("tarno").c_str(), testing::kNobody, testing::kNobody), 0);
       EXPECT_EQ(::chmod(d.file("tarno").c_str(), 04755), 0);  // chown cleared the bit
       return d.file("tarno");
     },
     user(), false, kLacks},
    {"RunningAsRoot",
     [](const TempDir& d) {
       make_program(d.file("tarno"));
       return d.file("tarno");
     },
     root(), true, ""},
    {"FoundOnPath",
     [](const TempDir& d) {
       make_program(d.file("tarno"));
       set_caps(d.file("tarno"), "cap_net_admin+ep");
       // A bare name instead of a path, so the check has to search the path list for it.
       return std::string("tarno");
     },
     user(), true, ""},
    {"LinkToCapableCore",
     [](const TempDir& d) {
       make_program(d.file("tarno"));
       set_caps(d.file("tarno"), "cap_net_admin+ep");
       std::filesystem::create_symlink(d.file("tarno"), d.file("link"));
       return d.file("link");
     },
     user(), true, ""},
    {"LinkToPlainCoreNamesTheTarget",
     [](const TempDir& d) {
       make_program(d.file("tarno"));
       std::filesystem::create_symlink(d.file("tarno"), d.file("link"));
       return d.file("link");
     },
     user(), false, kLacks},
    // Neither a file capability nor set-user-ID takes effect then, and a
    // grant would change nothing.
    {"CapabilitySetUnderNoNewPrivs",
     [](const TempDir& d) {
       make_program(d.file("tarno"));
       set_caps(d.file("tarno"), "cap_net_admin+ep");
       return d.file("tarno");
     },
     kNoNewPrivs, false, kNoNewPrivsText},
    {"NotSetUnderNoNewPrivs",
     [](const TempDir& d) {
       make_program(d.file("tarno"));
       return d.file("tarno");
     },
     kNoNewPrivs, false, kNoNewPrivsText},
    {"SetUidRootUnderNoNewPrivs",
     [](const TempDir& d) {
       make_program(d.file("tarno"), 04755);
       return d.file("tarno");
     },
     kNoNewPrivs, false, kNoNewPrivsText},
    // A capability outside the bounding set is dropped at execve; granting
    // it would leave the core unable to start at all.
    {"CapabilitySetOutsideTheBoundingSet",
     [](const TempDir& d) {
       make_program(d.file("tarno"));
       set_caps(d.file("tarno"), "cap_net_admin+ep");
       return d.file("tarno");
     },
     PanelCredentials{.net_admin_bounded = false}, false, kNotBoundedText},
    // The kernel runs a script's interpreter, with the interpreter's own
    // capabilities.
    {"Script",
     [](const TempDir& d) {
       testing::write_file(d.file("tarno"), "#!/bin/sh\n");
       EXPECT_EQ(::chmod(d.file("tarno").c_str(), 0755), 0);
       return d.file("tarno");
     },
     user(), false, kScriptText},
    {"RootUnderNoNewPrivs",
     [](const TempDir& d) {
       // no_new_privs withholds what a file would add at execve, but root's powers are not gained
       // from the file, so this row can create the tunnel where an ordinary user's cannot.
       make_program(d.file("tarno"));
       return d.file("tarno");
     },
     PanelCredentials{.root = true, .no_new_privs = true}, true, ""},
    {"NoCore", [](const TempDir& d) { return d.file("missing"); }, user(), false, "", false},
    {"NoCoreOnPath", [](const TempDir&) { return std::string("tarno"); }, user(), false, "", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, CoreCheckOnFiles, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CoreCheck, NoCoreShowsTheLocatorsMessage) {
  TempDir dir;
  // One location is a path and the other a bare name searched for in the empty directory. Neither
  // needs root, so the not-found message is covered for unprivileged runs too.
  for (const std::string& located : {dir.file("missing"), std::string("tarno")}) {
    const CoreCheck check = check_core(sources_for(located, user(), dir.path().string()));
    EXPECT_FALSE(check.file);
    EXPECT_FALSE(check.can_create_tunnel());
    EXPECT_EQ(check.problem, core_not_found_text(located));
    EXPECT_NE(core_check_report(check).find(check.problem), std::string::npos);
  }
}

TEST(CoreCheck, ReportNamesPathAndSource) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting file capabilities needs root";
  TempDir dir;
  make_program(dir.file("tarno"));
  set_caps(dir.file("tarno"), "cap_net_admin+ep");
  const std::string real = std::filesystem::canonical(dir.file("tarno")).string();
  EXPECT_EQ(core_check_report(check_core(sources_for(dir.file("tarno"), user()))),
            "core: " + real + "\nCAP_NET_ADMIN: file capability cap_net_admin+ep\n");
  const PanelCredentials as_root = root();
  // With the file's capability gone, the two reports that follow differ only in the credentials
  // passed in: root is named as the source, while for the user the line says none and the problem
  // text is appended.
  ASSERT_EQ(cap_set_file(dir.file("tarno").c_str(), nullptr), 0);  // removes them
  EXPECT_EQ(core_check_report(check_core(sources_for(dir.file("tarno"), as_root))),
            "core: " + real + "\nCAP_NET_ADMIN: the panel runs as root\n");
  EXPECT_EQ(core_check_report(check_core(sources_for(dir.file("tarno"), user()))),
            "core: " + real + "\nCAP_NET_ADMIN: none\n" + lacks_capability_text(real) + "\n");
}

TEST(CoreCheck, GrantUnderNoNewPrivsAsksForNothing) {
  TempDir dir;
  make_program(dir.file("tarno"));
  const std::string real = std::filesystem::canonical(dir.file("tarno")).string();
  const CoreCheckSources sources = sources_for(dir.file("tarno"), kNoNewPrivs);
  // Run, this stand-in for pkexec would fail with its own message.
  const GrantPrograms programs{dir.file("no-such-pkexec"), dir.file("no-such-helper")};
  StateMutex state;
  // No queue is set in this context, and the reply is expected by the time dispatch() returns. The
  // context keeps pointers to `sources` and `programs`, so both must outlive the call.
  CommandContext c{std::make_shared<testing::RecordingSink>(), state};
  c.core_check_sources = &sources;
  c.grant_programs = &programs;
  std::optional<Reply> reply;
  dispatch(c, "grant_core", nlohmann::json::object(), [&reply](Reply r) { reply = std::move(r); });
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->failure_text(), no_new_privs_text(real));
}

TEST(CoreCheck, DirectoryIsNoCore) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("tarno"));
  // With mode 0755 the directory has its execute bits set, so a test of permissions alone would
  // take it for a program; the file type has to be looked at.
  ASSERT_EQ(::chmod(dir.file("tarno").c_str(), 0755), 0);
  const Result<CoreFile> file = inspect_core_file(dir.file("tarno"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(),
            std::filesystem::canonical(dir.file("tarno")).string() + " is not a regular file");
}

// ---- The check off the window's thread ----

// An inspection that waits until the test lets it go, as a core on a hung
// network file system would.
class Gate {
 public:
  // The flag is set under the mutex, so a waiter cannot miss the change between testing it and
  // going to sleep. Nothing resets it: once open, later waits pass at once.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers both an open() that came before the wait, which returns immediately,
    // and spurious wake-ups, which go back to waiting.
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(CoreCheck, SlowFileSystemHoldsUpNothingElse) {
  TempDir dir;
  make_program(dir.file("tarno"));
  testing::PostedWork loop;
  auto gate = std::make_shared<Gate>();
  CoreCheckSources sources = sources_for(dir.file("tarno"), user());
  // Must run on the queue's thread: on the caller's it would wait for a gate that only the caller
  // opens further down, and the test would hang. The lambda shares ownership of the gate.
  sources.inspect = [gate](const std::string& path) {
    gate->wait();
    return inspect_core_file(path);
  };
  StateMutex state;
  // Finished work comes back through the loop, which the test drives by hand, so it decides when
  // the reply may arrive.
  BackgroundQueue queue(loop.post());
  CommandContext c{std::make_shared<testing::RecordingSink>(), state};
  c.core_check_queue = &queue;
  c.core_check_sources = &sources;

  std::optional<Reply> reply;
  dispatch(c, "check_core", nlohmann::json::object(), [&reply](Reply r) { reply = std::move(r); });
  // The caller is free at once, and other commands answer meanwhile.
  EXPECT_FALSE(reply);
  // This overload returns the reply directly. It is sent while the inspection is still held at the
  // gate, so an answer shows that the pending check blocks no other command.
  const Reply status = dispatch(c, "get_status", nlohmann::json::object());
  EXPECT_TRUE(status.ok);
  EXPECT_FALSE(reply);
  EXPECT_EQ(loop.waiting(), 0u);

  // Until here the checks are EXPECTs, which carry on after a failure; an ASSERT would return with
  // the gate still shut and the inspection waiting.
  gate->open();
  // Runs the one piece of work the finished check posts, which delivers the reply. The file is
  // plain and the panel an ordinary user, so the verdict is false with the text for a lacking
  // capability.
  ASSERT_TRUE(loop.run(1));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->ok) << reply->json;
  const auto json = nlohmann::json::parse(reply->json);
  EXPECT_EQ(json["canCreateTunnel"], false);
  EXPECT_EQ(json["problem"],
            lacks_capability_text(std::filesystem::canonical(dir.file("tarno")).string()));
}

}  // namespace
}  // namespace tarno
