// Which files beside a rewritten one count as leftovers of a crashed write:
// our pattern, a regular file, no writer holding its lock, whoever owns it.

#include "base/temporary_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_fixtures.h"

namespace tarno {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(TemporaryFile, LeftoversAreRemovedWhoeverOwnsThem) {
  const std::string ours = ".keys.txt.0123456789abcdef.tmp";
  struct Case {
    const char* name;
    std::string file_name;
    bool handed_over;  // given to another account, as a write for that account's file does
    bool held;         // a writer still holds its lock
    bool link;         // a symbolic link of that name
    bool removed;
  };
  const Case cases[] = {
      {"a crashed write's file", ours, false, false, false, true},
      {"one handed to another owner", ours, true, false, false, true},
      {"one still being written", ours, false, true, false, false},
      {"one handed over and still being written", ours, true, true, false, false},
      {"another name", ".keys.txt.0123456789abcdeg.tmp", false, false, false, false},
      {"a link of that name", ours, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.handed_over && geteuid() != 0) continue;  // only root may give a file away
    TempDir dir;
    const std::string path = dir.file(c.file_name);
    if (c.link) {
      write_file(dir.file("target"), "x");
      ASSERT_EQ(symlink(dir.file("target").c_str(), path.c_str()), 0);
    } else {
      write_file(path, "part of a write");
      if (c.handed_over) {
        ASSERT_EQ(chown(path.c_str(), testing::kNobody, testing::kNobody), 0);
      }
    }
    const UniqueFd writer(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (c.held) {
      ASSERT_EQ(flock(writer.get(), LOCK_EX | LOCK_NB), 0);
    }
    const UniqueFd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    remove_stale_temporary_files(folder.get());
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st) != 0, c.removed);
  }
}

// Cleans `dir` as the unprivileged user (the folder's owner in these tests):
// whether `leftover` was "kept" or "removed".
std::string cleaned_as_nobody(const TempDir& dir, const std::string& leftover) {
  return testing::in_child([&] {
    if (!testing::drop_root()) return std::string("cannot give up root");
    const UniqueFd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    remove_stale_temporary_files(folder.get());
    return std::string(access(leftover.c_str(), F_OK) == 0 ? "kept" : "removed");
  });
}

// A leftover this process may not open cannot be locked, so it cannot be
// told from a write under way: it stays.
TEST(TemporaryFile, ALeftoverThatCannotBeOpenedStays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  TempDir dir;
  const std::string leftover = dir.file(".keys.txt.0123456789abcdef.tmp");
  write_file(leftover, "root's part of a write");
  ASSERT_EQ(chmod(leftover.c_str(), 0600), 0);
  ASSERT_EQ(chown(dir.path().c_str(), testing::kNobody, testing::kNobody), 0);
  EXPECT_EQ(cleaned_as_nobody(dir, leftover), "kept");
}

// A write for a write-only file (a saved log) gives its temporary file that
// mode: its owner still removes it once its writer has gone.
TEST(TemporaryFile, AWriteOnlyLeftoverIsRemovedByItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  TempDir dir;
  const std::string leftover = dir.file(".log.txt.0123456789abcdef.tmp");
  write_file(leftover, "part of a saved log");
  ASSERT_EQ(chmod(leftover.c_str(), 0200), 0);
  ASSERT_EQ(chown(leftover.c_str(), testing::kNobody, testing::kNobody), 0);
  ASSERT_EQ(chown(dir.path().c_str(), testing::kNobody, testing::kNobody), 0);
  EXPECT_EQ(cleaned_as_nobody(dir, leftover), "removed");
}

}  // namespace
}  // namespace tarno
