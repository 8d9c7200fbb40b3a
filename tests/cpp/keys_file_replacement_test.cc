// How a keys file is replaced where the plain rename cannot be used, and
// what a change of it refuses: a file mounted over another, a full
// copy-on-write file system, inode flags, a quota project, no folder for
// the rewrite journal, another account's link, a dangling link, and a link
// swapped while a removal runs; and lists while it is rewritten in place.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file_lock.h"
#include "commands/save_log.h"
#include "files/locked_file.h"
#include "files/rewrite_journal.h"
#include "keys/keys_file.h"
#include "loop_image.h"
#include "test_fixtures.h"
#include "text/os_error.h"

namespace tarno {
namespace {

namespace fs = std::filesystem;
using testing::in_child;
using testing::read_file;
using testing::run_quietly;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// No test of this binary writes a rewrite journal into the real user's
// state folder: they all share one of their own unless they set another.
class PrivateStateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace();
    setenv("XDG_STATE_HOME", dir_->path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::optional<TempDir> dir_;
};
// GoogleTest takes the environment over.
[[maybe_unused]] const ::testing::Environment* const kPrivateStateHome =
    ::testing::AddGlobalTestEnvironment(new PrivateStateHome);

std::string error_of(const Result<void>& r) { return r.ok() ? "(ok)" : r.error(); }

// Each test's journal in a state folder of its own.
struct StateFolder {
  TempDir state;
  ScopedEnv env{"XDG_STATE_HOME", state.path().string()};
  size_t copies() const {
    const fs::path folder = rewrite_journal_folder();
    if (!fs::exists(folder)) return 0;
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
};

// In a child made by in_child: a mount namespace of its own, so that what it
// mounts goes with it. False where mounting is not allowed.
bool private_mounts() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::string numbered_keys(int count, const std::string& ending) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "tarno-" + std::to_string(100'000 + i) + ending;
  return text;
}

// A file mounted over the keys file cannot be renamed over: the change goes
// in place, and so does a saved log.
TEST(KeysFileReplacement, AFileMountedOverTheKeysFileIsRewrittenInPlace) {
  StateFolder state;
  TempDir dir;
  const std::string source = dir.file("source.txt");
  const std::string keys = dir.file("keys.txt");
  const std::string log = dir.file("tarno.log");
  const std::string got = in_child([&] {
    write_file(source, "tarno-a\r\ntarno-b\r\n");
    write_file(keys, "");
    if (!private_mounts() || mount(source.c_str(), keys.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("skip: cannot bind-mount a file here");
    }
    std::string report = error_of(remove_key(keys, "tarno-a"));
    report += "|" + read_file(source);
    const auto saved = write_log(keys, "line 1\nline 2\n");
    report += "|" + (saved ? std::string("saved") : saved.error());
    report += "|" + read_file(source);
    return report;
  });
  if (got.rfind("skip:", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, "(ok)|tarno-b\n|saved|line 1\nline 2\n");
  EXPECT_EQ(state.copies(), 0u);
}

// A btrfs file system that is full: the new file cannot be written beside
// the keys file, and overwriting in place would need new blocks too. The
// removal fails and the file keeps its old content; with room again it goes
// through.
TEST(KeysFileReplacement, AFullCopyOnWriteFileSystemKeepsTheOldContent) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a btrfs image needs root";
  if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "no loop devices on this machine";
  StateFolder state;
  TempDir dir;
  const std::string image = dir.file("btrfs.img");
  const std::string mount_point = dir.file("mnt");
  fs::create_directory(mount_point);
  const std::string got = in_child([&] {
    {
      std::ofstream(image, std::ios::binary).close();
      fs::resize_file(image, 64 * 1024 * 1024);
    }
    if (!run_quietly({"mkfs.btrfs", "-q", "--mixed", image}))
      return std::string("skip: no mkfs.btrfs");
    if (!private_mounts() || !run_quietly({"mount", "-o", "loop", image, mount_point})) {
      return std::string("skip: cannot loop-mount an image here");
    }
    const std::string path = mount_point + "/keys.txt";
    const std::string before = numbered_keys(20'000, "\r\n");
    write_file(path, before);
    // Fill what is left.
    {
      std::ofstream filler(mount_point + "/filler", std::ios::binary);
      const std::string block(64 * 1024, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    }
    std::string report = error_of(remove_key(path, "tarno-100007"));
    report += read_file(path) == before ? "|old" : "|changed";
    fs::remove(mount_point + "/filler");
    run_quietly({"sync"});
    report += "|" + error_of(remove_key(path, "tarno-100007"));
    const auto keys = list_keys(path);
    report += keys && keys.value().size() == 19'999 ? "|removed" : "|not removed";
    return report;
  });
  if (got.rfind("skip:", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, "No space left on device (os error 28)|old|(ok)|removed");
  EXPECT_EQ(state.copies(), 0u);
}

// chattr's flags that say how a file is kept go with it to its replacement.
TEST(KeysFileReplacement, InodeFlagsAreCarriedToTheReplacement) {
  StateFolder state;
  TempDir dir;
  const std::string path = dir.file("keys.txt");
  write_file(path, "a\nb\n");
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no inode flags here";
  flags |= FS_NODUMP_FL | FS_NOATIME_FL;
  if (ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "cannot set d and A here";
  struct stat before;
  ASSERT_EQ(fstat(fd.get(), &before), 0);

  ASSERT_EQ(error_of(remove_key(path, "a")), "(ok)");

  const UniqueFd now(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat after;
  ASSERT_EQ(fstat(now.get(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced by rename
  int kept = 0;
  ASSERT_EQ(ioctl(now.get(), FS_IOC_GETFLAGS, &kept), 0);
  EXPECT_EQ(kept & (FS_NODUMP_FL | FS_NOATIME_FL), FS_NODUMP_FL | FS_NOATIME_FL);
  EXPECT_EQ(read_file(path), "b\n");
}

// Without a folder for the copy of the old content, a file that must be
// rewritten in place (a second link) is left as it was, and the error says
// why.
TEST(KeysFileReplacement, NoJournalFolderLeavesTheFileUntouched) {
  TempDir dir;
  const std::string path = dir.file("keys.txt");
  write_file(path, "a\nb\n");
  ASSERT_EQ(link(path.c_str(), dir.file("other.txt").c_str()), 0);
  // A state folder that is a file: nothing can be made in it.
  write_file(dir.file("state"), "");
  const ScopedEnv env("XDG_STATE_HOME", dir.file("state"));
  const std::string folder = rewrite_journal_folder();
  EXPECT_EQ(error_of(remove_key(path, "a")),
            "cannot save a copy of the old content in " + folder +
                " (Not a directory (os error 20)), so the file was left as it was");
  EXPECT_EQ(read_file(path), "a\nb\n");
}

// Links: another account's link is followed neither to read nor to write,
// and a dangling link never to make a file.
TEST(KeysFileReplacement, LinksThatMustNotBeFollowed) {
  StateFolder state;
  TempDir dir;
  const std::string target = dir.file("target.txt");
  write_file(target, "tarno-a\n");
  const std::string dangling = dir.file("dangling.txt");
  ASSERT_EQ(symlink(dir.file("missing.txt").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(error_of(add_key(dangling, "tarno-x")),
            "Cannot open " + dangling + ": it is a link to a file that does not exist");
  EXPECT_FALSE(fs::exists(dir.file("missing.txt")));

  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  const std::string foreign = dir.file("foreign.txt");
  ASSERT_EQ(symlink(target.c_str(), foreign.c_str()), 0);
  ASSERT_EQ(lchown(foreign.c_str(), testing::kNobody, testing::kNobody), 0);
  const std::string refused = "Cannot open " + foreign + ": it is a link owned by another user";
  const auto listed = list_keys(foreign);
  EXPECT_EQ(listed ? std::string("(ok)") : listed.error(), refused);
  EXPECT_EQ(error_of(add_key(foreign, "tarno-x")), refused);
  EXPECT_EQ(error_of(remove_key(foreign, "tarno-a")), refused);
  EXPECT_EQ(read_file(target), "tarno-a\n");
  // A link root owns is followed.
  const std::string rooted = dir.file("rooted.txt");
  ASSERT_EQ(symlink(target.c_str(), rooted.c_str()), 0);
  EXPECT_EQ(error_of(add_key(rooted, "tarno-b")), "(ok)");
  EXPECT_EQ(read_file(target), "tarno-a\ntarno-b\n");
}

// Another thread swaps the keys path between a file of its own and a link
// to the user's file, as fast as it can, while removals run: whatever each
// removal opened is what it reads and what it writes, so the user's file
// never gets the other file's lines.
TEST(KeysFileReplacement, ALinkSwappedDuringARemovalNeverWritesTheOtherFile) {
  StateFolder state;
  TempDir dir;
  const std::string victim = dir.file("victim.txt");
  const std::string victim_text = "# the user's own file\nexport PATH=/usr/bin\n";
  write_file(victim, victim_text);
  const std::string keys = dir.file("keys.txt");
  const std::string planted = "tarno-remove-me\ntarno-planted\n";
  std::atomic<bool> racing{true};
  std::thread swapper([&] {
    const std::string file_tmp = dir.file("swap-file");
    const std::string link_tmp = dir.file("swap-link");
    while (racing) {
      write_file(file_tmp, planted);
      rename(file_tmp.c_str(), keys.c_str());
      unlink(link_tmp.c_str());
      if (symlink(victim.c_str(), link_tmp.c_str()) == 0) rename(link_tmp.c_str(), keys.c_str());
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int removals = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    [[maybe_unused]] const Result<void> r = remove_key(keys, "tarno-remove-me");
    ++removals;
    if (read_file(victim) != victim_text) break;
  }
  racing = false;
  swapper.join();
  EXPECT_GT(removals, 10);
  EXPECT_EQ(read_file(victim), victim_text);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(victim)));
}

// The quota project of a keys file (xfs here: the kernel may lack the quota
// support ext4 needs to mount a file system with projects) stays with it:
// a new file takes it and is renamed into place, unless its folder hands
// its own project on to what is made in it, which refuses such a rename;
// then the file is rewritten in place.
TEST(KeysFileReplacement, TheQuotaProjectIsKept) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting an xfs image needs root";
  StateFolder state;
  TempDir dir;
  const std::string image = dir.file("xfs.img");
  const std::string mount_point = dir.file("mnt");
  fs::create_directory(mount_point);
  if (!testing::make_image(image, 320 * 1024 * 1024, {"mkfs.xfs", "-q", "-f"})) {
    GTEST_SKIP() << "mkfs.xfs cannot make an image here";
  }
  struct Case {
    const char* name;
    unsigned folder_project;  // handed on to new files; 0: none
    unsigned file_project;
    bool renamed;
  };
  const Case cases[] = {
      {"own_project_in_a_plain_folder", 0, 42, true},
      {"own_project_in_a_folder_that_hands_on_another", 7, 42, false},
      {"the_project_its_folder_hands_on", 7, 7, true},
  };
  const auto set_project = [](const std::string& path, unsigned project, bool inherit) {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct fsxattr attr {};
    if (ioctl(fd.get(), FS_IOC_FSGETXATTR, &attr) != 0) return false;
    attr.fsx_projid = project;
    if (inherit) attr.fsx_xflags |= FS_XFLAG_PROJINHERIT;
    return ioctl(fd.get(), FS_IOC_FSSETXATTR, &attr) == 0;
  };
  const std::string got = in_child([&] {
    testing::LoopDevice device;
    std::string why;
    if (!private_mounts() || !device.attach(image, &why) ||
        mount(device.path().c_str(), mount_point.c_str(), "xfs", 0, nullptr) != 0) {
      return std::string("skip: cannot mount an xfs image here");
    }
    std::string report;
    for (const Case& c : cases) {
      const std::string folder = mount_point + "/" + c.name;
      const std::string path = folder + "/keys.txt";
      fs::create_directory(folder);
      write_file(path, "tarno-a\ntarno-b\n");
      if ((c.folder_project != 0 && !set_project(folder, c.folder_project, true)) ||
          !set_project(path, c.file_project, false)) {
        return std::string("cannot set a project");
      }
      struct stat before;
      stat(path.c_str(), &before);
      report += std::string(c.name) + ": " + error_of(remove_key(path, "tarno-a"));
      const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      struct fsxattr attr {};
      struct stat after;
      if (ioctl(fd.get(), FS_IOC_FSGETXATTR, &attr) != 0 || fstat(fd.get(), &after) != 0) {
        return std::string("cannot read the project");
      }
      report += " " + read_file(path) + "project " + std::to_string(attr.fsx_projid) +
                (after.st_ino != before.st_ino ? ", renamed\n" : ", in place\n");
    }
    umount(mount_point.c_str());
    return report;
  });
  if (got.rfind("skip:", 0) == 0) GTEST_SKIP() << got;
  std::string expected;
  for (const Case& c : cases) {
    expected += std::string(c.name) + ": (ok) tarno-b\nproject " + std::to_string(c.file_project) +
                (c.renamed ? ", renamed\n" : ", in place\n");
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(state.copies(), 0u);
}

// A change holds the file's lock while the file is neither its old content
// nor its new one (here a key half appended). A list meanwhile waits for it,
// at most kFileLockWait, rather than show a key that never existed; once
// the change is done it shows the whole new key.
TEST(KeysFileReplacement, AListWaitsForAChangeUnderWay) {
  StateFolder state;
  TempDir dir;
  const std::string path = dir.file("keys.txt");
  write_file(path, "tarno-a\n");
  const UniqueFd writer(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_EQ(flock(writer.get(), LOCK_EX), 0);
  ASSERT_EQ(write(writer.get(), "tarno-ne", 8), 8);

  const auto asked = std::chrono::steady_clock::now();
  const auto listed = list_keys(path);
  EXPECT_EQ(listed ? ::testing::PrintToString(listed.value()) : listed.error(),
            "Cannot read " + path + ": " + unsettled_text(EWOULDBLOCK));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kFileLockWait);

  ASSERT_EQ(write(writer.get(), "w\n", 2), 2);
  ASSERT_EQ(flock(writer.get(), LOCK_UN), 0);
  const auto after = list_keys(path);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.value(), (std::vector<std::string>{"tarno-a", "tarno-new"}));
}

// Another thread rewrites a keys file in place (it has a second link), a key
// removed and added again, over and over, while this one lists it: each
// list holds all the keys or all but the one being removed, never a mixture
// of a rewrite under way (parts of two keys read as one).
TEST(KeysFileReplacement, AListNeverShowsARewriteUnderWay) {
  // In memory where there is such a file system: a sync costs nothing
  // there, so the rewrites come fast.
  const char* shm = "/dev/shm";
  const ScopedEnv tmpdir("TMPDIR",
                         fs::is_directory(shm) ? std::optional<std::string>(shm) : std::nullopt);
  TempDir dir;
  const ScopedEnv state_home("XDG_STATE_HOME", dir.file("state"));
  const std::string path = dir.file("keys.txt");
  const std::vector<std::string> keys = {"tarno-alpha", "tarno-bravo-bravo-2", "tarno-c",
                                         "tarno-delta-delta-delta-4", "tarno-echo-55"};
  std::string content;
  for (const std::string& key : keys) content += key + "\n";
  write_file(path, content);
  ASSERT_EQ(link(path.c_str(), dir.file("other.txt").c_str()), 0);
  // Sorted, as each list is compared: all the keys, or all but one.
  std::set<std::vector<std::string>> allowed;
  for (size_t left_out = 0; left_out <= keys.size(); ++left_out) {
    std::vector<std::string> set;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i != left_out) set.push_back(keys[i]);
    }
    std::sort(set.begin(), set.end());
    allowed.insert(set);
  }

  std::atomic<bool> writing{true};
  std::atomic<long> rewrites{0};
  std::atomic<bool> writer_failed{false};
  std::string writer_error;  // read once the writer has ended
  std::thread writer([&] {
    for (size_t i = 0; writing; i = (i + 1) % keys.size()) {
      const Result<void> removed = remove_key(path, keys[i]);
      const Result<void> added = add_key(path, keys[i]);
      if (!removed.ok() || !added.ok()) {
        writer_error = removed.ok() ? added.error() : removed.error();
        writer_failed = true;
        return;
      }
      ++rewrites;
    }
  });
  long lists = 0, saw_a_removal = 0;
  std::vector<std::string> mixtures;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((lists < 2'000 || saw_a_removal < 20) && std::chrono::steady_clock::now() < deadline &&
         !writer_failed && mixtures.size() < 5) {
    const auto listed = list_keys(path);
    ++lists;
    if (!listed) {
      mixtures.push_back("error: " + listed.error());
      continue;
    }
    std::vector<std::string> found = listed.value();
    std::sort(found.begin(), found.end());
    if (allowed.count(found) == 0) {
      std::string shown;
      for (const std::string& key : listed.value()) shown += key + " ";
      mixtures.push_back(shown);
    } else if (found.size() < keys.size()) {
      ++saw_a_removal;
    }
  }
  writing = false;
  writer.join();
  EXPECT_EQ(writer_error, "");
  EXPECT_TRUE(mixtures.empty()) << ::testing::PrintToString(mixtures);
  std::printf("%ld lists, %ld of them met a removal, over %ld rewrites\n", lists, saw_a_removal,
              rewrites.load());
  // The lists did overlap the rewrites.
  EXPECT_GT(saw_a_removal, 0);
}

}  // namespace
}  // namespace tarno
