// Which file a rewrite's journal copy belongs to: the judgement, and a real
// remount that gives the file system another device number.

#include "files/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cut_rewrite.h"
#include "files/file_io.h"
#include "files/rewrite_journal.h"
#include "keys/keys_file.h"
#include "keys/keys_text.h"
#include "loop_image.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Each row starts from an exact copy of the saved identity and alters only what its name tells, so
// an unexpected answer points at the field that caused it. There are three answers: kNo is a firm
// denial, while kUnknown means that the evidence settles nothing either way.
TEST(FileIdentity, WhichFileACopyBelongsTo) {
  FileIdentity saved;
  saved.dev = 0x801;
  saved.ino = 4242;
  saved.has_btime = true;
  saved.btime_sec = 1'700'000'000;
  saved.btime_nsec = 123'456'789;
  saved.fsid = 0x1234abcd5678ef90ull;
  const std::string path = "/home/u/keys.txt";
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. It
    // edits a fresh copy of `saved`, so one row's change cannot reach the next.
    void (*change)(FileIdentity& now);
    const char* now_path;
    SameFile expected;
  };
  const Case cases[] = {
      {"the_same", [](FileIdentity&) {}, "/home/u/keys.txt", SameFile::kYes},
      {"another_name", [](FileIdentity&) {}, "/srv/keys.txt", SameFile::kYes},
      {"remounted_with_its_fsid", [](FileIdentity& now) { now.dev = 0x802; }, "/mnt/keys.txt",
       SameFile::kYes},
      {"a_device_number_handed_on_to_another_file_system",
       [](FileIdentity& now) { now.fsid = 0x99; }, "/media/stick/keys.txt", SameFile::kUnknown},
      {"inode_number_given_anew", [](FileIdentity& now) { now.btime_nsec = 5; }, "/home/u/keys.txt",
       SameFile::kNo},
      {"born_apart_on_another_file_system",
       [](FileIdentity& now) {
         // Both the file system id and the birth time differ here, yet the answer is kUnknown. In
         // the row before, the birth time alone differs and the answer is kNo: a different birth
         // time denies the match only where the file system is known to be the same one.
         now.fsid = 0x99;
         now.btime_nsec = 5;
       },
       "/home/u/keys.txt", SameFile::kUnknown},
      {"another_inode", [](FileIdentity& now) { now.ino = 4243; }, "/home/u/keys.txt",
       SameFile::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileIdentity now = saved;
    c.change(now);
    EXPECT_EQ(same_file(saved, path, now, c.now_path), c.expected);
  }

  // Without an f_fsid (one that followed the device number, as xfs's does):
  // remounted elsewhere, only the path and a birth time together tell.
  FileIdentity no_fsid = saved;
  // Zero stands for "no id". Both sides carry it below, and two zeros must not count as a match:
  // the row with another path expects kUnknown although the ids are equal.
  no_fsid.fsid = 0;
  struct Remount {
    const char* name;
    bool has_btime;
    const char* now_path;
    SameFile expected;
  };
  const Remount remounts[] = {
      {"same_path_and_birth_time", true, "/home/u/keys.txt", SameFile::kYes},
      {"same_path_no_birth_times", false, "/home/u/keys.txt", SameFile::kUnknown},
      {"another_path", true, "/mnt/keys.txt", SameFile::kUnknown},
  };
  for (const Remount& r : remounts) {
    SCOPED_TRACE(r.name);
    FileIdentity before = no_fsid, now = no_fsid;
    // Only the flag is cleared; the seconds and nanoseconds stay equal on both sides. A judgement
    // that compared the numbers without looking at the flag would answer kYes in the second row
    // and fail it.
    before.has_btime = now.has_btime = r.has_btime;
    now.dev = 0x802;
    EXPECT_EQ(same_file(before, path, now, r.now_path), r.expected);
  }
}

// A file that has been mended reads as kOld, and one still as the cut left it reads as kTorn.
const std::string& kOld = testing::kCutOld;
const std::string& kNew = testing::kCutNew;
const std::string& kTorn = testing::kCutTorn;

// A rewrite of a keys file on a loop-mounted image is cut short; the file
// system is mounted again under another device number (as a btrfs
// subvolume, a loop or USB disk may be at the next boot), and the next
// start, list or change gives the file its old content back.
TEST(FileIdentity, ACutRewriteIsMendedAfterARemount) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting images needs root";
  struct Kind {
    const char* name;
    std::vector<std::string> mkfs;
    const char* type;
  };
  const Kind kinds[] = {
      {"ext4", {"mkfs.ext4", "-q", "-F", "-I", "256"}, "ext4"},
      {"ext4_without_birth_times", {"mkfs.ext4", "-q", "-F", "-I", "128"}, "ext4"},
      {"btrfs", {"mkfs.btrfs", "-q", "--mixed"}, "btrfs"},
      // Its f_fsid follows the device: known by its path and birth time.
      {"xfs", {"mkfs.xfs", "-q", "-f"}, "xfs"},
  };
  // `mend` gets the path of the torn file after the remount and returns a short text. `expected`
  // is that text, a bar, and the content the file must have afterwards.
  struct Way {
    const char* name;
    std::string (*mend)(const std::string& path);
    std::string expected;
  };
  const Way ways[] = {
      {"at_start",
       [](const std::string&) { return std::to_string(restore_interrupted_rewrites()); },
       "1|" + kOld},
      {"by_a_list",
       [](const std::string& path) {
         // Comparing with the keys parsed from kOld tells a mended file from a torn one: a list
         // read from the torn text yields "mixed" and fails the comparison, rather than passing as
         // some list of keys.
         const auto keys = list_keys(path);
         if (!keys) return keys.error();
         return keys.value() == keys_in_text(kOld) ? std::string("old keys") : std::string("mixed");
       },
       "old keys|" + kOld},
      {"by_a_change",
       [](const std::string& path) {
         const auto added = add_key(path, "tarno-zzzz");
         return added ? std::string("added") : added.error();
       },
       "added|" + kOld + "tarno-zzzz\n"},
  };
  // Reasons for combinations that could not run are collected here. The test counts as skipped
  // only if none ran; otherwise they are just printed at the end.
  std::string skipped;
  int ran = 0;
  for (const Kind& kind : kinds) {
    TempDir dir;
    // The image is made once for each kind and reused by all the ways, so a later way finds the
    // keys.txt that the one before left on it.
    const std::string image = dir.file("image");
    const std::string spare = dir.file("spare");
    const std::string mnt = dir.file("mnt");
    const std::string spare_mnt = dir.file("spare-mnt");
    fs::create_directory(mnt);
    fs::create_directory(spare_mnt);
    if (!testing::make_image(image, 320 * 1024 * 1024, kind.mkfs)) {
      skipped += kind.mkfs[0] + " cannot make an image here; ";
      continue;
    }
    // This file is only attached to a loop device, to occupy a device number. It is not mounted,
    // so it needs no file system.
    write_file(spare, std::string(1024 * 1024, '\0'));
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(kind.name) + ", mended " + way.name);
      TempDir state;
      // A new state folder for each way keeps journal copies of one run from being restored or
      // counted in the next.
      const ScopedEnv env("XDG_STATE_HOME", state.path().string());
      const std::string got = testing::in_child([&] {
        // The private mount namespace keeps these mounts away from the rest of the system, and
        // they vanish with its last process, so the early returns need no clean-up of mounts.
        // MS_PRIVATE is needed as well: where "/" is shared, mounts would otherwise still spread
        // to the namespace this one was copied from.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          return std::string("skip: cannot mount here");
        }
        std::string why;
        // Held by pointer so that it can be let go in the middle of the function, before the other
        // devices are attached.
        auto first = std::make_unique<testing::LoopDevice>();
        if (!first->attach(image, &why)) return "skip: " + why;
        if (mount(first->path().c_str(), mnt.c_str(), kind.type, 0, nullptr) != 0) {
          return std::string("skip: cannot mount the image here");
        }
        const std::string path = mnt + "/keys.txt";
        struct stat before;
        if (!testing::leave_a_cut_rewrite(path, &before)) {
          // Without the "skip:" prefix this text is compared with the expected report, so it fails
          // the test. Texts with the prefix only record that the surroundings did not allow the
          // run.
          return std::string("cannot begin the rewrite");
        }
        // The unmount has to come before the device is released, since a mounted file system keeps
        // its loop device in use.
        if (umount(mnt.c_str()) != 0) return std::string("umount failed");
        first.reset();
        // The numbers the file system had go to others: its loop device to
        // another image, an anonymous device number (btrfs's) to a tmpfs.
        testing::LoopDevice holder;
        // The spare image and the tmpfs must be in place before the image is attached again.
        // Otherwise it could get its old number back, and the check of st_dev below would skip the
        // run.
        if (!holder.attach(spare, &why)) return "skip: " + why;
        if (mount("none", spare_mnt.c_str(), "tmpfs", 0, nullptr) != 0) {
          return std::string("cannot mount a tmpfs");
        }
        testing::LoopDevice second;
        if (!second.attach(image, &why)) return "skip: " + why;
        if (mount(second.path().c_str(), mnt.c_str(), kind.type, 0, nullptr) != 0) {
          return std::string("cannot mount the image again");
        }
        struct stat after;
        if (stat(path.c_str(), &after) != 0) return std::string("the file is gone");
        std::string report;
        // With an unchanged device number the run would prove nothing about remounts, so it is
        // reported as skipped, not as passed.
        if (after.st_dev == before.st_dev) {
          report = "skip: the file system came back with its device number";
        } else {
          report = way.mend(path);
          report += "|" + read_file(path);
          // The copy is gone: not kept, not set aside.
          report += fs::is_empty(rewrite_journal_folder()) ? "" : "|copies left";
        }
        // Unmounted by hand because the loop devices are locals that are released when this
        // function returns.
        umount(mnt.c_str());
        umount(spare_mnt.c_str());
        return report;
      });
      // rfind with position 0 tests for a prefix. substr(6) then drops "skip: ", so "skip: cannot
      // mount here" is recorded as "cannot mount here".
      if (got.rfind("skip:", 0) == 0) {
        skipped += std::string(kind.name) + ": " + got.substr(6) + "; ";
        continue;
      }
      EXPECT_EQ(got, way.expected);
      ++ran;
    }
  }
  if (ran == 0) GTEST_SKIP() << skipped;
  if (!skipped.empty()) std::printf("not run: %s\n", skipped.c_str());
}

// A byte-for-byte clone of the file system (a dd copy, a block-level
// snapshot), mounted beside the original, has the same f_fsid, inode and
// birth time: a list or change through the clone must neither apply the
// original's copy to it nor use it up, and the original is mended after.
TEST(FileIdentity, AClonedFileSystemDoesNotTakeTheOriginalsCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting images needs root";
  struct Way {
    const char* name;
    std::string (*through_clone)(const std::string& path);
    std::string expected;
  };
  // Both expectations keep the torn text: the list counts the keys found in it, and the change
  // appends its key after it. Had the original's copy been applied to the clone, kOld would show
  // up instead.
  const Way ways[] = {
      {"a_list",
       [](const std::string& path) {
         const auto keys = list_keys(path);
         return keys ? std::to_string(keys.value().size()) + " keys" : keys.error();
       },
       "3 keys|" + kTorn},
      {"a_change",
       [](const std::string& path) {
         const auto added = add_key(path, "tarno-zzzz");
         return added ? std::string("added") : added.error();
       },
       "added|" + kTorn + "tarno-zzzz\n"},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    TempDir dir, state;
    const ScopedEnv env("XDG_STATE_HOME", state.path().string());
    const std::string image = dir.file("image"), clone = dir.file("clone");
    const std::string mnt = dir.file("mnt"), clone_mnt = dir.file("clone-mnt");
    fs::create_directory(mnt);
    fs::create_directory(clone_mnt);
    if (!testing::make_image(image, 64 * 1024 * 1024, {"mkfs.ext4", "-q", "-F", "-I", "256"})) {
      // This leaves the whole test, not just the current way.
      GTEST_SKIP() << "mkfs.ext4 cannot make an image here";
    }
    const std::string got = testing::in_child([&] {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("skip: cannot mount here");
      }
      std::string why;
      auto first = std::make_unique<testing::LoopDevice>();
      if (!first->attach(image, &why)) return "skip: " + why;
      if (mount(first->path().c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0) {
        return std::string("skip: cannot mount the image here");
      }
      const std::string path = mnt + "/keys.txt";
      if (!testing::leave_a_cut_rewrite(path)) return std::string("cannot begin the rewrite");
      if (umount(mnt.c_str()) != 0) return std::string("umount failed");
      first.reset();
      // Copied while the image is neither mounted nor attached, so the clone holds the finished
      // on-disk state, with the torn file and the same identity in it.
      fs::copy_file(image, clone);
      testing::LoopDevice original, copy;
      if (!original.attach(image, &why) || !copy.attach(clone, &why)) return "skip: " + why;
      // Both are mounted at the same time, which ext4 allows for two file systems with one UUID.
      // Only the device number and the path are left to tell the two files apart.
      if (mount(original.path().c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0 ||
          mount(copy.path().c_str(), clone_mnt.c_str(), "ext4", 0, nullptr) != 0) {
        return std::string("skip: cannot mount the clone beside the original");
      }
      const std::string cloned = clone_mnt + "/keys.txt";
      std::string report = way.through_clone(cloned);
      report += "|" + read_file(cloned);
      int copies = 0;
      for (const auto& entry : fs::directory_iterator(rewrite_journal_folder())) {
        // Anything that is not a .journal file weighs 100, so "1 copy" can only mean one journal
        // and nothing beside it. A journal plus one file set aside would give "101 copy".
        copies += entry.path().extension() == ".journal" ? 1 : 100;
      }
      report += "|" + std::to_string(copies) + " copy";
      // Listing through the original path is what mends it and uses up the copy, so this must come
      // after the copies are counted.
      const auto keys = list_keys(path);
      report += keys && keys.value() == keys_in_text(kOld) ? "|original mended" : "|not mended";
      report += "|" + read_file(path);
      report += fs::is_empty(rewrite_journal_folder()) ? "" : "|copies left";
      umount(clone_mnt.c_str());
      umount(mnt.c_str());
      return report;
    });
    if (got.rfind("skip:", 0) == 0) GTEST_SKIP() << got.substr(6);
    EXPECT_EQ(got, way.expected + "|1 copy|original mended|" + kOld);
  }
}

}  // namespace
}  // namespace tarno
