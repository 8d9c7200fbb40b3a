// The rewrite journal: which copies go back to their file (the same path and
// file, in a state the cut rewrite could have left), which are set aside or
// kept, and which folders and copies are trusted at all.

#include "files/rewrite_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/file_lock.h"
#include "base/unique_fd.h"
#include "cut_rewrite.h"
#include "files/file_io.h"
#include "files/locked_file.h"
#include "keys/keys_file.h"
#include "keys/keys_text.h"
#include "settings/file_access.h"
#include "state_folder.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const std::string& kOld = testing::kCutOld;
const std::string& kNew = testing::kCutNew;
const std::string& kTorn = testing::kCutTorn;
const std::string kAdded = "tarno-zzzz";

// A keys file whose rewrite in place from kOld to kNew was cut short, and a
// state folder of its own for the copy.
struct CutRewrite {
  TempDir state;
  ScopedEnv env{"XDG_STATE_HOME", state.path().string()};
  TempDir dir;
  std::string path = dir.file("keys.txt");

  // Saves the copy, opening the file as `open_path`; never finished.
  void begin(const std::string& open_path) {
    write_file(path, kOld);
    OpenFile file;
    mode_t type = 0;
    ASSERT_EQ(open_regular_file(open_path, O_RDWR, 0, &file, &type), 0);
    RewriteJournal journal;
    std::string folder;
    ASSERT_EQ(journal.begin(file, kOld, kNew, &folder), 0);
  }
  void begin() { begin(path); }

  // The names in the journal folder ending with `suffix`.
  size_t copies(const std::string& suffix = ".journal") const {
    size_t n = 0;
    const fs::path folder = rewrite_journal_folder();
    if (!fs::exists(folder)) return 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.size() >= suffix.size() && name.ends_with(suffix)) ++n;
    }
    return n;
  }
  fs::path only_copy() const { return *fs::directory_iterator(rewrite_journal_folder()); }
};

TEST(RewriteJournal, StatesTheInPlaceWriterCanLeave) {
  // `current` against a rewrite of `old_content` as `new_content`.
  struct Case {
    const char* old_content;
    const char* new_content;
    const char* current;
    bool could;
  };
  const Case cases[] = {
      {"abcd\n", "wxyz\n", "abcd\n", true},
      {"abcd\n", "wxyz\n", "wxyz\n", true},
      {"abcd\n", "wxyz\n", "wxcd\n", true},   // part of the new bytes written
      {"abcd\n", "wxyz\n", "abyz\n", true},   // written back in part after a failure
      {"abcd\n", "wxyz\n", "wbyd\n", false},  // not in the writer's order
      {"abcd\n", "wxyz\n", "wxqd\n", false},  // a byte of neither
      {"abcd\n", "wxyz\n", "abcd\nline\n", false},
      {"abcd\n", "wxyz\n", "abc", false},
      // Shorter: the new bytes and LF padding over the old ones, then the cut.
      {"ab\ncd\n", "cd\n", "cd\ncd\n", true},
      {"ab\ncd\n", "cd\n", "cd\n\nd\n", true},
      {"ab\ncd\n", "cd\n", "cd\n\n\n\n", true},
      {"ab\ncd\n", "cd\n", "cd\n\n\n", false},
      {"ab\ncd\n", "cd\n", "ab\n", false},
      // Longer: LF room first, then the new bytes over it.
      {"ab\n", "ab\ncd\n", "ab\n\n", true},
      {"ab\n", "ab\ncd\n", "ab\n\n\n\n", true},
      {"ab\n", "ab\ncd\n", "ab\nc\n\n", true},
      {"ab\n", "ab\ncd\n", "ab\nx", false},
      {"ab\n", "ab\ncd\n", "ab\n\n\n\n\n", false},
      {"ab\n", "ab\ncd\n", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.current) + " between " +
                 ::testing::PrintToString(c.old_content) + " and " +
                 ::testing::PrintToString(c.new_content));
    EXPECT_EQ(rewrite_could_leave(c.current, c.old_content, c.new_content), c.could);
  }
}

// A file that is not read (a saved log) is overwritten from its start and
// cut last; its copy knows the new content and the old length only.
TEST(RewriteJournal, StatesAnOverwriteOfAnUnreadFileCanLeave) {
  struct Case {
    std::size_t old_size;
    const char* new_content;
    const char* current;
    bool could;
  };
  const Case cases[] = {
      {5, "wxyz\n", "wxyz\n", true},
      {5, "wxyz\n", "wxcd\n", true},     // part of the new bytes over old ones
      {5, "wxyz\n", "abcd\n", true},     // nothing written yet
      {5, "wxyz\n", "abcd\nx", false},   // longer than either
      {8, "wxyz\n", "wxyz\nfgh", true},  // shorter: written, not cut yet
      {8, "wxyz\n", "wxyz", false},      // cut where no write cuts
      {2, "wxyz\n", "wxy", true},        // longer: past the old end only new bytes
      {2, "wxyz\n", "wxq", false},
      {2, "wxyz\n", "abq", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.current) + " over " + std::to_string(c.old_size) +
                 " bytes toward " + ::testing::PrintToString(c.new_content));
    EXPECT_EQ(completion_could_leave(c.current, c.old_size, c.new_content), c.could);
  }
}

// What the file holds after the kill, and what becomes of it and its copy
// at the next start or, else, at the next change (which adds kAdded) or the
// next list of its keys.
TEST(RewriteJournal, OnlyAStateOfTheCutRewriteIsMended) {
  struct Case {
    const char* name;
    std::string after_kill;
    std::string mended;  // before the change's own line
    size_t stale;        // copies set aside
    const char* said;    // on standard error
  };
  std::string edited = kTorn;
  edited[25] = 'X';
  const Case cases[] = {
      {"torn", kTorn, kOld, 0, ""},
      {"killed_before_any_byte", kOld, kOld, 0, ""},
      {"killed_before_the_copy_went", kNew, kNew, 0, ""},
      {"then_an_editor_appended", kOld + "tarno-dddd\n", kOld + "tarno-dddd\n", 1,
       "was changed after its rewrite was cut short"},
      {"torn_then_edited", edited, edited, 1, "was changed after its rewrite was cut short"},
  };
  for (const Case& c : cases) {
    for (const char* way : {"at start", "by the next change", "by the next list"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + way);
      CutRewrite cut;
      cut.begin();
      write_file(cut.path, c.after_kill);
      ::testing::internal::CaptureStderr();
      std::string expected = c.mended;
      if (way == std::string("at start")) {
        EXPECT_EQ(restore_interrupted_rewrites(), c.after_kill != c.mended ? 1 : 0);
      } else if (way == std::string("by the next change")) {
        ASSERT_TRUE(add_key(cut.path, kAdded).ok());
        expected += kAdded + "\n";
      } else {
        const auto listed = list_keys(cut.path);
        ASSERT_TRUE(listed.ok()) << listed.error();
        EXPECT_EQ(listed.value(), keys_in_text(c.mended));
      }
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(read_file(cut.path), expected);
      EXPECT_EQ(cut.copies(), 0u);
      EXPECT_EQ(cut.copies(".stale"), c.stale);
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      if (c.stale > 0) {
        EXPECT_NE(said.find(cut.path), std::string::npos) << said;
      } else {
        EXPECT_EQ(said, "");
      }
    }
  }
}

// A user who may only read the file (here its own, made read-only since)
// cannot mend it: the list shows what it holds and the copy stays, for the
// first change or list once it may be written again.
TEST(RewriteJournal, AViewerThatMayNotWriteTheFileListsItAsItIs) {
  TempDir parent;
  if (geteuid() == 0) {
    ASSERT_EQ(chown(parent.path().c_str(), testing::kNobody, testing::kNobody), 0);
  }
  const std::string state = testing::state_folder_for_dropped_root(parent.path());
  const std::string got = testing::in_child([&] {
    if (!testing::drop_root()) return std::string("cannot give up root");
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    const std::string path = parent.file("keys.txt");
    if (!testing::leave_a_cut_rewrite(path)) return std::string("cannot begin the rewrite");
    chmod(path.c_str(), 0400);
    const auto joined = [](const Result<std::vector<std::string>>& keys) {
      if (!keys) return keys.error();
      std::string text;
      for (const std::string& key : keys.value()) text += key + " ";
      return text;
    };
    std::string report = joined(list_keys(path)) + "|";
    report += read_file(path) == kTorn ? "torn|" : "changed|";
    chmod(path.c_str(), 0600);
    report += joined(list_keys(path)) + "|";
    report += read_file(path) == kOld ? "old" : "not old";
    return report;
  });
  EXPECT_EQ(got, "tarno-aaaa tarno-ccbb tarno-cccc |torn|tarno-aaaa tarno-bbbb tarno-cccc |old");
}

// A rewrite cut short through one name, then reached through another: a
// second hard link, the only link left, or the source of the bind mount the
// rewrite went through. Each change or list through it gives the file its
// old content back first, never taking the torn one for it.
TEST(RewriteJournal, AnyNameOfTheFileMendsIt) {
  enum class Name { kSecondLink, kOnlyLinkLeft, kMountSource };
  struct Case {
    const char* name;
    Name other;
  };
  const Case cases[] = {
      {"second_link", Name::kSecondLink},
      {"only_link_left", Name::kOnlyLinkLeft},
      {"bind_mount_source", Name::kMountSource},
  };
  struct Way {
    const char* name;
    std::string (*reach)(const std::string& path);  // what it gave
    std::string expected;                           // the file afterwards
  };
  const Way ways[] = {
      {"add_key",
       [](const std::string& path) {
         const auto added = add_key(path, kAdded);
         return added ? std::string("ok") : added.error();
       },
       kOld + kAdded + "\n"},
      {"remove_key",
       [](const std::string& path) {
         const auto removed = remove_key(path, "tarno-cccc");
         return removed ? std::string("ok") : removed.error();
       },
       "tarno-aaaa\ntarno-bbbb\n"},
      {"list_keys",
       [](const std::string& path) {
         const auto listed = list_keys(path);
         if (!listed) return listed.error();
         return listed.value() == keys_in_text(kOld) ? std::string("ok") : std::string("mixed");
       },
       kOld},
  };
  for (const Case& c : cases) {
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(c.name) + ", " + way.name);
      CutRewrite cut;
      const std::string other = cut.dir.file("other.txt");
      // In a child: a bind mount goes with its mount namespace.
      const std::string got = testing::in_child([&] {
        std::string reached = other;
        if (c.other == Name::kMountSource) {
          write_file(cut.path, "");
          write_file(other, "");
          if (unshare(CLONE_NEWNS) != 0 ||
              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
              mount(cut.path.c_str(), other.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return std::string("skip: cannot bind-mount a file here");
          }
          cut.begin(other);
          reached = cut.path;
        } else {
          cut.begin();
          if (link(cut.path.c_str(), other.c_str()) != 0) return std::string("link failed");
          if (c.other == Name::kOnlyLinkLeft && unlink(cut.path.c_str()) != 0) {
            return std::string("unlink failed");
          }
        }
        write_file(reached, kTorn);
        std::string report = way.reach(reached);
        report += read_file(reached) == way.expected ? "|as expected" : "|" + read_file(reached);
        report += "|" + std::to_string(cut.copies()) + " " + std::to_string(cut.copies(".stale"));
        return report;
      });
      if (got.rfind("skip:", 0) == 0) {
        std::printf("%s\n", got.c_str());
        continue;
      }
      EXPECT_EQ(got, "ok|as expected|0 0");
    }
  }
}

// A file made at the same path that got the old file's inode number, here
// holding a state the cut rewrite could have left: another file all the
// same, where the file system tells files apart by birth time.
TEST(RewriteJournal, AFileThatGotTheSameInodeNumberIsNotMended) {
  CutRewrite cut;
  cut.begin();
  struct stat first;
  ASSERT_EQ(stat(cut.path.c_str(), &first), 0);
  struct statx born;
  if (statx(AT_FDCWD, cut.path.c_str(), 0, STATX_BTIME, &born) != 0 ||
      (born.stx_mask & STATX_BTIME) == 0) {
    GTEST_SKIP() << "no birth times on this file system";
  }
  // Birth times differ only from one clock tick to the next.
  bool reused = false;
  for (int attempt = 0; attempt < 200 && !reused; ++attempt) {
    ASSERT_EQ(unlink(cut.path.c_str()), 0);
    write_file(cut.path, kTorn);
    struct stat now;
    ASSERT_EQ(stat(cut.path.c_str(), &now), 0);
    reused = now.st_ino == first.st_ino && now.st_dev == first.st_dev;
    struct statx again;
    ASSERT_EQ(statx(AT_FDCWD, cut.path.c_str(), 0, STATX_BTIME, &again), 0);
    reused = reused && (again.stx_btime.tv_sec != born.stx_btime.tv_sec ||
                        again.stx_btime.tv_nsec != born.stx_btime.tv_nsec);
  }
  if (!reused) GTEST_SKIP() << "the file system gave no inode number again";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(add_key(cut.path, kAdded).ok());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(cut.path), kTorn + kAdded + "\n");
  EXPECT_EQ(cut.copies(), 0u);
  EXPECT_EQ(cut.copies(".stale"), 1u);
}

// A copy whose file is out of reach at one start (moved away, as on a file
// system not mounted yet) stays; the copy of a file named by a relative path
// mends it from another working folder.
TEST(RewriteJournal, ACopyWaitsForItsFileAndKnowsItsAbsolutePath) {
  CutRewrite cut;
  const fs::path was = fs::current_path();
  fs::current_path(cut.dir.path());
  cut.begin("keys.txt");
  fs::current_path(was);
  write_file(cut.path, kTorn);
  const std::string away = cut.dir.file("away.txt");
  ASSERT_EQ(rename(cut.path.c_str(), away.c_str()), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(restore_interrupted_rewrites(), 0);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("cannot open " + cut.path), std::string::npos) << said;
  EXPECT_EQ(cut.copies(), 1u);

  ASSERT_EQ(rename(away.c_str(), cut.path.c_str()), 0);
  EXPECT_EQ(restore_interrupted_rewrites(), 1);
  EXPECT_EQ(read_file(cut.path), kOld);
  EXPECT_EQ(cut.copies(), 0u);
}

// The copy is the user's alone, in folders that are too; a folder or copy
// that is not is never used, neither at start nor by a change, and stays.
TEST(RewriteJournal, OnlyPrivateCopiesOfThisUserAreUsed) {
  {
    CutRewrite cut;
    cut.begin();
    struct stat copy_st, folder_st, app_st;
    const fs::path folder = rewrite_journal_folder();
    ASSERT_EQ(stat(cut.only_copy().c_str(), &copy_st), 0);
    ASSERT_EQ(stat(folder.c_str(), &folder_st), 0);
    ASSERT_EQ(stat(folder.parent_path().c_str(), &app_st), 0);
    EXPECT_EQ(copy_st.st_mode & 07777, 0600u);
    EXPECT_EQ(folder_st.st_mode & 07777, 0700u);
    EXPECT_EQ(app_st.st_mode & 07777, 0700u);
  }
  struct Case {
    const char* name;
    bool needs_root;
    void (*spoil)(const CutRewrite&);
  };
  const Case cases[] = {
      {"folder_is_a_link", false,
       [](const CutRewrite&) {
         const fs::path folder = rewrite_journal_folder();
         fs::rename(folder, folder.parent_path() / "elsewhere");
         fs::create_directory_symlink("elsewhere", folder);
       }},
      {"folder_open_to_the_group", false,
       [](const CutRewrite&) { chmod(rewrite_journal_folder().c_str(), 0750); }},
      {"copy_readable_by_others", false,
       [](const CutRewrite& cut) { chmod(cut.only_copy().c_str(), 0604); }},
      {"copy_of_another_user", true,
       [](const CutRewrite& cut) {
         ASSERT_EQ(chown(cut.only_copy().c_str(), testing::kNobody, testing::kNobody), 0);
       }},
      {"folder_of_another_user", true,
       [](const CutRewrite&) {
         ASSERT_EQ(chown(rewrite_journal_folder().c_str(), testing::kNobody, testing::kNobody), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    CutRewrite cut;
    cut.begin();
    write_file(cut.path, kTorn);
    c.spoil(cut);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(restore_interrupted_rewrites(), 0);
    ASSERT_TRUE(add_key(cut.path, kAdded).ok());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(cut.path), kTorn + kAdded + "\n");
    EXPECT_NE(said.find("is not used"), std::string::npos) << said;
    // Still there, for the user to judge.
    const fs::path folder = fs::canonical(rewrite_journal_folder());
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
}

// Another program holds the file's lock past the wait while its copy is in
// the journal: a read of the keys or the settings fails within one wait (not
// one for the mend and another for the shared lock), says why, and never
// takes the torn content for the file's; once the lock goes, it is mended.
TEST(RewriteJournal, AReadOfAFileLockedTooLongFailsWithinOneWait) {
  CutRewrite cut;
  cut.begin();
  write_file(cut.path, kTorn);
  const UniqueFd writer(open(cut.path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(flock(writer.get(), LOCK_EX), 0);
  // Well under two waits, however loaded the machine.
  const auto bound = kFileLockWait + kFileLockWait / 2;

  auto asked = std::chrono::steady_clock::now();
  const auto listed = list_keys(cut.path);
  auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(listed ? ::testing::PrintToString(listed.value()) : listed.error(),
            "Cannot read " + cut.path + ": " + unsettled_text(EWOULDBLOCK));
  EXPECT_NE(unsettled_text(EWOULDBLOCK).find("being changed by another program"),
            std::string::npos);
  EXPECT_GE(waited, kFileLockWait);
  EXPECT_LT(waited, bound);

  std::string text = "not read";
  asked = std::chrono::steady_clock::now();
  EXPECT_EQ(read_small_file(cut.path, 4096, &text), EWOULDBLOCK);
  waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(text, "");
  EXPECT_LT(waited, bound);
  EXPECT_EQ(read_file(cut.path), kTorn);
  EXPECT_EQ(cut.copies(), 1u);

  ASSERT_EQ(flock(writer.get(), LOCK_UN), 0);
  EXPECT_EQ(read_small_file(cut.path, 4096, &text), 0);
  EXPECT_EQ(text, kOld);
  EXPECT_EQ(cut.copies(), 0u);
}

// A copy that cannot be removed (its folder made read-only) after its file
// got its old content back: every read shows that content, the file is not
// written again, and no read fails for it.
TEST(RewriteJournal, ACopyThatCannotBeRemovedIsNotAppliedAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
  CutRewrite cut;
  cut.begin();
  write_file(cut.path, kTorn);
  const std::string folder = rewrite_journal_folder();
  const std::string got = testing::in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return std::string("skip: cannot make a read-only bind mount here");
    }
    std::string report;
    struct stat first {};
    for (int read = 0; read < 3; ++read) {
      const auto keys = list_keys(cut.path);
      report +=
          keys ? (keys.value() == keys_in_text(kOld) ? "old keys;" : "mixed;") : keys.error() + ";";
      struct stat now {};
      stat(cut.path.c_str(), &now);
      if (read == 0) first = now;
      if (now.st_mtim.tv_sec != first.st_mtim.tv_sec ||
          now.st_mtim.tv_nsec != first.st_mtim.tv_nsec) {
        report += "written again;";
      }
    }
    umount(folder.c_str());
    return report;
  });
  if (got.rfind("skip:", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, "old keys;old keys;old keys;");
  EXPECT_EQ(read_file(cut.path), kOld);
  EXPECT_EQ(cut.copies(), 1u);
}

// A copy with the file's inode number on a file system not known to be its
// own (here its device number and f_fsid changed, as an xfs file system
// remounted elsewhere shows them, and reached by another name) is not applied, but neither passed
// over in silence: the first read names it, later ones do not repeat it.
TEST(RewriteJournal, ACopyNotKnownToBeOfItsFileIsNamedOnce) {
  CutRewrite cut;
  cut.begin();
  write_file(cut.path, kTorn);
  const fs::path copy = cut.only_copy();
  std::string bytes = read_file(copy.string());
  const size_t header = bytes.find('\n') + 1;
  // The header's first field is the device number; the sixth, the f_fsid.
  bytes.replace(header, 20, std::string(19, '0') + "1");
  bytes.replace(header + 20 + 1 + 20 + 1 + 1 + 1 + 20 + 1 + 9 + 1, 16, std::string(15, '0') + "1");
  write_file(copy.string(), bytes);
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
  // Reached by another name: the same path and birth time would count as a
  // remount at the same place.
  const std::string other = cut.dir.file("other.txt");
  ASSERT_EQ(link(cut.path.c_str(), other.c_str()), 0);

  ::testing::internal::CaptureStderr();
  const auto first = list_keys(other);
  const auto second = list_keys(other);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(first.value(), keys_in_text(kTorn));
  const std::string line = other + " is not known to be " + cut.path;
  const size_t at = said.find(line);
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_NE(said.find(copy.filename().string(), at), std::string::npos) << said;
  EXPECT_EQ(said.find(line, at + 1), std::string::npos) << said;
  EXPECT_EQ(read_file(cut.path), kTorn);
  EXPECT_EQ(cut.copies(), 1u);
}

}  // namespace
}  // namespace tarno
