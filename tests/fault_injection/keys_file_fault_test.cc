// Every write, sync, rename and truncate of add_key and remove_key can fail.
// This binary interposes those C library calls (the definitions below take
// the place of libc's for the whole program) and makes one of them fail at a
// time, writes at chosen byte offsets: the keys file must then hold exactly
// its old or exactly its new content, and the reply must be an error exactly
// when it holds the old one.

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "keys/keys_file.h"
#include "test_fixtures.h"
#include "text/os_error.h"

namespace {

// What the interposed calls do: pass everything on, count what passes, or
// fail once as `fault` says.
struct Fault {
  std::string call;       // "write" (also pwrite), "fsync", "rename" or "ftruncate"
  int nth = 0;            // the nth call of that kind fails (not for "write")
  long long at_byte = 0;  // for "write": the byte offset of the operation's output where it fails
  int error = 0;
};

bool counting = false;
std::map<std::string, int> calls;  // counted while `counting`
long long bytes_written = 0;       // by write and pwrite, while counting or armed
bool armed = false;
Fault fault;

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// For fsync, rename, ftruncate: true when this call is the one to fail.
bool fail_now(const char* name) {
  if (counting) ++calls[name];
  if (!armed || fault.call != name) return false;
  if (--fault.nth > 0) return false;
  armed = false;
  errno = fault.error;
  return true;
}

// For write and pwrite on files (not the standard streams): how many of `n`
// bytes to let through, or -1 to fail the call.
ssize_t write_allowance(int fd, size_t n) {
  if (fd <= STDERR_FILENO) return static_cast<ssize_t>(n);
  if (counting) {
    ++calls["write"];
    bytes_written += static_cast<long long>(n);
  }
  if (!armed || fault.call != "write") return static_cast<ssize_t>(n);
  const long long left = fault.at_byte - bytes_written;
  if (left > 0) {
    // Up to the offset it goes through, a short write if need be.
    const auto allowed = static_cast<ssize_t>(std::min<long long>(left, n));
    bytes_written += allowed;
    return allowed;
  }
  armed = false;
  errno = fault.error;
  return -1;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static const auto next = real<decltype(&write)>("write");
  const ssize_t allowed = write_allowance(fd, n);
  if (allowed < 0) return -1;
  return next(fd, buf, static_cast<size_t>(allowed));
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static const auto next = real<decltype(&pwrite)>("pwrite");
  const ssize_t allowed = write_allowance(fd, n);
  if (allowed < 0) return -1;
  return next(fd, buf, static_cast<size_t>(allowed), offset);
}

extern "C" int fsync(int fd) {
  if (fail_now("fsync")) return -1;
  static const auto next = real<decltype(&fsync)>("fsync");
  return next(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  if (fail_now("rename")) return -1;
  static const auto next = real<decltype(&rename)>("rename");
  return next(from, to);
}

extern "C" int ftruncate(int fd, off_t length) noexcept {
  if (fail_now("ftruncate")) return -1;
  static const auto next = real<decltype(&ftruncate)>("ftruncate");
  return next(fd, length);
}

namespace tarno {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::read_file;
using testing::write_file;

struct Operation {
  const char* name;
  bool add;  // add_key, else remove_key
  std::string before, key, after;
  bool hard_link;  // a second name for the file: rewritten in place
  friend void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }
};

// The file of one run: `keys.txt`, and `other.txt` linked to it when asked.
struct Fixture {
  TempDir dir;
  std::string path = dir.file("keys.txt");
  std::string other = dir.file("other.txt");

  explicit Fixture(const Operation& op) {
    write_file(path, op.before);
    if (op.hard_link) link(path.c_str(), other.c_str());
  }

  Result<void> run(const Operation& op) const {
    return op.add ? add_key(path, op.key) : remove_key(path, op.key);
  }

  std::set<std::string> expected_names(const Operation& op) const {
    if (op.hard_link) return {"keys.txt", "other.txt"};
    return {"keys.txt"};
  }
};

// Every fault the operation can meet: each call of each kind in turn, and
// writes at the first, second, middle and last byte of what it writes.
std::vector<Fault> faults_of(const Operation& op) {
  Fixture f(op);
  calls.clear();
  bytes_written = 0;
  counting = true;
  const Result<void> dry = f.run(op);
  counting = false;
  EXPECT_TRUE(dry.ok()) << dry.error();
  EXPECT_EQ(read_file(f.path), op.after);

  std::vector<Fault> faults;
  for (const int error : {ENOSPC, EIO}) {
    for (const char* call : {"fsync", "rename", "ftruncate"}) {
      for (int nth = 1; nth <= calls[call]; ++nth) faults.push_back({call, nth, 0, error});
    }
    std::set<long long> offsets = {0, 1, bytes_written / 2, bytes_written - 1};
    for (const long long at : offsets) {
      if (at >= 0 && at < bytes_written) faults.push_back({"write", 0, at, error});
    }
  }
  return faults;
}

class KeysFileFaults : public ::testing::TestWithParam<Operation> {};

TEST_P(KeysFileFaults, FileHoldsOldOrNewAndTheReplySaysWhich) {
  const Operation& op = GetParam();
  ASSERT_NE(op.before, op.after);
  const std::vector<Fault> faults = faults_of(op);
  ASSERT_GE(faults.size(), 8u);  // every kind of call was met
  for (const Fault& each : faults) {
    SCOPED_TRACE(each.call + " #" + std::to_string(each.nth) + " at byte " +
                 std::to_string(each.at_byte) + ": " + os_error_text(each.error));
    Fixture f(op);
    bytes_written = 0;
    fault = each;
    armed = true;
    const Result<void> r = f.run(op);
    const bool met = !armed;
    armed = false;
    EXPECT_TRUE(met) << "the fault was never met";

    const std::string now = read_file(f.path);
    EXPECT_TRUE(now == op.before || now == op.after) << "mixed content: " << now;
    EXPECT_EQ(r.ok(), now == op.after) << (r.ok() ? "ok" : r.error()) << " with: " << now;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), os_error_text(each.error));
    }
    EXPECT_EQ(f.dir.names(), f.expected_names(op));  // nothing left beside it
    if (op.hard_link) {
      EXPECT_EQ(read_file(f.other), now);
      EXPECT_EQ(fs::hard_link_count(f.path), 2u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    AddAndRemove, KeysFileFaults,
    ::testing::Values(Operation{"add", true, "tarno-AAAA\ntarno-BBBB\n", "tarno-CCCC",
                                "tarno-AAAA\ntarno-BBBB\ntarno-CCCC\n", false},
                      Operation{"add_after_a_line_without_lf", true, "tarno-AAAA", "tarno-SECRET",
                                "tarno-AAAA\ntarno-SECRET\n", false},
                      Operation{"remove_by_rename", false,
                                "tarno-AAAA\r\ntarno-BBBBBBBB\r\ntarno-CCCC\n", "tarno-BBBBBBBB",
                                "tarno-AAAA\ntarno-CCCC\n", false},
                      Operation{"remove_in_place", false,
                                "tarno-AAAA\r\ntarno-BBBBBBBB\r\ntarno-CCCC\n", "tarno-BBBBBBBB",
                                "tarno-AAAA\ntarno-CCCC\n", true},
                      // The new content is longer (a LF at the end): a failure must cut it
                      // back to the old length.
                      Operation{"remove_in_place_growing", false, "tarno-AAAA\ntarno-BBBB",
                                "absent", "tarno-AAAA\ntarno-BBBB\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A rename the directory refuses (a sticky directory and another owner) is
// no failure: the content is written in place instead.
TEST(KeysFileRenameRefused, FallsBackToInPlace) {
  for (const int error : {EPERM, EACCES}) {
    SCOPED_TRACE(os_error_text(error));
    const Operation op{"", false, "a\nb\nc\n", "b", "a\nc\n", false};
    Fixture f(op);
    struct stat before;
    ASSERT_EQ(stat(f.path.c_str(), &before), 0);
    fault = {"rename", 1, 0, error};
    armed = true;
    const Result<void> r = f.run(op);
    const bool met = !armed;
    armed = false;
    ASSERT_TRUE(met);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(f.path), "a\nc\n");
    struct stat after;
    ASSERT_EQ(stat(f.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(f.dir.names(), std::set<std::string>{"keys.txt"});
  }
}

}  // namespace
}  // namespace tarno
