// Every write, sync, rename and truncate of add_key and remove_key can fail,
// and the process can be killed after any of them. This binary interposes
// those C library calls (the definitions below take the place of libc's for
// the whole program) and makes one of them fail at a time, writes at chosen
// byte offsets: the keys file must then hold exactly its old or exactly its
// new content, and the reply must be an error exactly when it holds the old
// one. A kill must leave the old or the new lines (possibly followed by blank
// lines, which hold no key), and a reader running beside the removals must
// never see anything else.

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/save_log.h"
#include "files/in_place_write.h"
#include "files/rewrite_journal.h"
#include "keys/keys_file.h"
#include "keys/keys_text.h"
#include "settings/settings_store.h"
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
// Set in a forked child: the process ends right after the nth call of this
// kind has done its work, as a kill there would leave things.
std::string crash_after;
int crash_nth = 0;

void crash_if_due(const char* name) {
  if (crash_after == name && --crash_nth == 0) _exit(0);
}

// Set in a forked child: the process ends inside the pwrite that reaches
// this many bytes written by pwrite, with only the bytes before it written,
// as a kill during the system call may leave the file.
long long kill_inside_at = -1;
long long pwritten = 0;

ssize_t real_pwrite(int fd, const void* buf, size_t n, off_t offset);

void kill_inside_if_due(int fd, const void* buf, size_t n, off_t offset) {
  if (kill_inside_at < 0 || fd <= STDERR_FILENO) return;
  const auto size = static_cast<long long>(n);
  if (pwritten + size <= kill_inside_at) {
    pwritten += size;
    return;
  }
  real_pwrite(fd, buf, static_cast<size_t>(kill_inside_at - pwritten), offset);
  _exit(0);
}

// While set, a descriptor reading the file under test: every write, pwrite
// and truncate records the content it leaves, so every state the file passes
// through is known.
int recorded_file = -1;
std::set<std::string> recorded_states;

std::string content_of(int fd) {
  std::string text(8192, '\0');
  const ssize_t n = pread(fd, text.data(), text.size(), 0);
  text.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return text;
}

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
  const ssize_t done = next(fd, buf, static_cast<size_t>(allowed));
  if (recorded_file >= 0 && fd > STDERR_FILENO) recorded_states.insert(content_of(recorded_file));
  if (fd > STDERR_FILENO) crash_if_due("write");
  return done;
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static const auto next = real<decltype(&pwrite)>("pwrite");
  kill_inside_if_due(fd, buf, n, offset);
  const ssize_t allowed = write_allowance(fd, n);
  if (allowed < 0) return -1;
  const ssize_t done = next(fd, buf, static_cast<size_t>(allowed), offset);
  if (recorded_file >= 0) recorded_states.insert(content_of(recorded_file));
  crash_if_due("write");
  return done;
}

namespace {
ssize_t real_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static const auto next = real<decltype(&pwrite)>("pwrite");
  return next(fd, buf, n, offset);
}
}  // namespace

extern "C" int fsync(int fd) {
  if (fail_now("fsync")) return -1;
  static const auto next = real<decltype(&fsync)>("fsync");
  const int done = next(fd);
  crash_if_due("fsync");
  return done;
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  if (fail_now("rename")) return -1;
  static const auto next = real<decltype(&renameat)>("renameat");
  const int done = next(from_dir, from, to_dir, to);
  crash_if_due("rename");
  return done;
}

extern "C" int ftruncate(int fd, off_t length) noexcept {
  if (fail_now("ftruncate")) return -1;
  static const auto next = real<decltype(&ftruncate)>("ftruncate");
  const int done = next(fd, length);
  if (recorded_file >= 0) recorded_states.insert(content_of(recorded_file));
  crash_if_due("ftruncate");
  return done;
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
  // The rewrite journal's own folder, under a state folder of the test's.
  TempDir state;
  testing::ScopedEnv state_home{"XDG_STATE_HOME", state.path().string()};
  std::string path = dir.file("keys.txt");
  std::string other = dir.file("other.txt");

  Fixture() = default;

  explicit Fixture(const Operation& op) {
    write_file(path, op.before);
    if (op.hard_link) link(path.c_str(), other.c_str());
  }

  Result<void> run(const Operation& op) const {
    return op.add ? add_key(path, op.key) : remove_key(path, op.key);
  }

  // The copies of old content the journal holds.
  size_t journal_copies() const {
    const fs::path folder = rewrite_journal_folder();
    if (!fs::exists(folder)) return 0;
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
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
      // The error alone, or that the old content could not be saved first.
      const bool journal = r.error().rfind("cannot save a copy of the old content in ", 0) == 0;
      EXPECT_TRUE(r.error() == os_error_text(each.error) ||
                  (journal && r.error().find(os_error_text(each.error)) != std::string::npos))
          << r.error();
    }
    EXPECT_EQ(f.dir.names(), f.expected_names(op));  // nothing left beside it
    EXPECT_EQ(f.journal_copies(), 0u);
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

// A kill right after each write, sync, cut and rename of each operation:
// once the next start has mended what the kill cut short, the file holds the
// old content or the new one, and the next rewrite in the directory removes
// the temporary file the killed one may have left.
TEST_P(KeysFileFaults, AKillAtEveryStepLeavesTheOldOrTheNewLines) {
  const Operation& op = GetParam();
  faults_of(op);  // counts the calls
  const std::map<std::string, int> counted = calls;
  int kills = 0;
  for (const auto& [call, count] : counted) {
    for (int nth = 1; nth <= count; ++nth) {
      SCOPED_TRACE("killed after " + call + " #" + std::to_string(nth));
      Fixture f(op);
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        crash_after = call;
        crash_nth = nth;
        [[maybe_unused]] const Result<void> r = f.run(op);
        _exit(1);  // the kill never came
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      ++kills;

      // The next start mends a rewrite cut short, and tidies the journal.
      restore_interrupted_rewrites();
      EXPECT_EQ(f.journal_copies(), 0u);
      const std::string now = read_file(f.path);
      EXPECT_TRUE(now == op.before || now == op.after)
          << "mixed content: " << ::testing::PrintToString(now);
      if (op.hard_link) {
        EXPECT_EQ(read_file(f.other), now);
      }
      // The next rewrite in the directory tidies up after the killed one.
      const std::string neighbour = f.dir.file("neighbour.txt");
      write_file(neighbour, "x\n");
      ASSERT_TRUE(remove_key(neighbour, "absent").ok());
      std::set<std::string> names = f.expected_names(op);
      names.insert("neighbour.txt");
      EXPECT_EQ(f.dir.names(), names);
    }
  }
  EXPECT_GE(kills, 2);  // at least one write and one sync
}

// The keys a reader may find while the writer removes one key and adds it
// back, over and over: all of them, or all but one.
std::set<std::vector<std::string>> key_sets_between(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  std::set<std::vector<std::string>> sets = {keys};
  for (size_t i = 0; i < keys.size(); ++i) {
    std::vector<std::string> without = keys;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
    sets.insert(without);
  }
  return sets;
}

// Whether `text` is what a read may get whose copy began in state `first`
// and ended in another of `states`: the first bytes of one and the rest of
// the other, where a state cut shorter meanwhile reads as zeros past its end
// (the kernel zeroes the cut page). The kernel makes no write or cut atomic
// for a reader's copy running at the same time (and a reader preempted
// mid-copy may span several), so such a read is no fault of the order of the
// writes.
bool copied_across(const std::string& text, const std::string& first,
                   const std::set<std::string>& states) {
  const size_t k = static_cast<size_t>(
      std::mismatch(text.begin(), text.end(), first.begin(), first.end()).first - text.begin());
  return std::any_of(states.begin(), states.end(), [&](const std::string& then) {
    for (size_t i = k; i < text.size(); ++i) {
      if (text[i] != (i < then.size() ? then[i] : '\0')) return false;
    }
    return true;
  });
}

// Removals rewritten in place (the file has a second link) while another
// thread reads the file. Every state the writes leave holds the old key set
// or the new one; written shorter and cut, the file would for a moment hold
// the new lines and the old tail, where part of a key reads as a key. Every
// read finds such a state, or (counted and shown in the test's output) is a
// copy that ran across two of them.
TEST(KeysFileInPlace, AConcurrentReaderSeesOnlyTheOldOrTheNewKeys) {
  // In memory where there is such a file system: a sync costs nothing there,
  // so the writer changes the file many times during the reads.
  const char* shm = "/dev/shm";
  const testing::ScopedEnv tmpdir(
      "TMPDIR", fs::is_directory(shm) ? std::optional<std::string>(shm) : std::nullopt);
  TempDir dir;
  // The rewrite journal in memory too.
  const testing::ScopedEnv state_home("XDG_STATE_HOME", dir.file("state"));
  const std::string path = dir.file("keys.txt");
  const std::vector<std::string> keys = {"tarno-alpha", "tarno-bravo-bravo-2", "tarno-c",
                                         "tarno-delta-delta-delta-4", "tarno-echo-55"};
  std::string content;
  for (const std::string& key : keys) content += key + "\n";
  write_file(path, content);
  ASSERT_EQ(link(path.c_str(), dir.file("other.txt").c_str()), 0);
  const std::set<std::vector<std::string>> allowed = key_sets_between(keys);

  constexpr long kReads = 1'000'000;
  std::atomic<bool> reading{true};
  // Each distinct content read and how often; checked afterwards, so the
  // reader does little more than read.
  std::unordered_map<std::string, long> seen;
  std::thread reader([&] {
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[4096];
    for (long i = 0; i < kReads; ++i) {
      const ssize_t n = pread(fd.get(), buf, sizeof buf, 0);
      if (n >= 0) ++seen[std::string(buf, static_cast<size_t>(n))];
    }
    reading = false;
  });
  const UniqueFd recorder(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  recorded_states = {content};
  recorded_file = recorder.get();
  long removals = 0;
  for (size_t i = 0; reading; i = (i + 1) % keys.size()) {
    const Result<void> removed = remove_key(path, keys[i]);
    const Result<void> added = add_key(path, keys[i]);
    if (!removed.ok() || !added.ok()) {
      reading = false;
      ADD_FAILURE() << "the writer failed: " << (removed.ok() ? added.error() : removed.error());
      break;
    }
    ++removals;
  }
  reader.join();
  recorded_file = -1;

  const auto valid = [&](const std::string& text) {
    std::vector<std::string> found = keys_in_text(text);
    std::sort(found.begin(), found.end());
    return allowed.count(found) > 0;
  };
  ASSERT_GT(recorded_states.size(), 2u);
  for (const std::string& state : recorded_states) {
    ASSERT_TRUE(valid(state)) << "a write left " << ::testing::PrintToString(state);
  }
  long saw_a_removal = 0;
  long torn = 0;
  for (const auto& [text, times] : seen) {
    if (valid(text)) {
      if (keys_in_text(text).size() < keys.size()) saw_a_removal += times;
      continue;
    }
    const bool copy_in_flight = std::any_of(
        recorded_states.begin(), recorded_states.end(),
        [&](const std::string& first) { return copied_across(text, first, recorded_states); });
    if (copy_in_flight) {
      torn += times;
    } else {
      ADD_FAILURE() << times << " reads of a mixture: " << ::testing::PrintToString(text);
    }
  }
  std::printf("%ld removals, %ld of %ld reads met one, %ld ran across two states\n", removals,
              saw_a_removal, kReads, torn);
  // The reads did overlap the changes.
  EXPECT_GT(removals, 100);
  EXPECT_GT(saw_a_removal, 0);
}

// A file the program rewrites in place (it has a second link), and what a
// kill inside one of the writes must leave once mended.
struct CutRewriteCase {
  const char* name;
  const char* file_name;
  std::string before;
  // The rewrite the kill cuts short, run in a child.
  std::function<void(const std::string& path)> rewrite;
  // How many bytes it writes over the file in place.
  long long written;
  // The content a mend gives back: the old one, or for a file that is never
  // read (a saved log) the new one.
  std::string mended;
  // Ways the file gets mended: the next start, a read or a change of it.
  std::vector<std::pair<const char*, std::function<void(const std::string& path)>>> menders;
  friend void PrintTo(const CutRewriteCase& c, std::ostream* os) { *os << c.name; }
};

SettingsStore settings_store(const std::string& path) {
  return SettingsStore(
      {path, fs::path(path).parent_path() / "autostart.desktop", {}},
      AutostartEntry{"tarno VPN", "", "dev.tarno.gui", "/usr/bin/tarno-gui", false, {}}, nullptr);
}

void mend_at_start(const std::string&) { EXPECT_GE(restore_interrupted_rewrites(), 0); }

// The file's second name, which each case gives it.
std::string other_link_of(const std::string& path) {
  return (fs::path(path).parent_path() / "other-link").string();
}

std::vector<CutRewriteCase> cut_rewrite_cases() {
  std::string keys;
  for (int i = 0; i < 40'000; ++i) keys += "tarno-" + std::to_string(1'000'000 + i) + "\r\n";
  // A settings file holding a large key of its own, which is kept; written
  // by hand, so the program's compact form differs from its first byte on.
  const std::string settings = "{\n  \"notes of mine\": \"" + std::string(300'000, 'n') + "\"\n}\n";
  std::string old_log, new_log;
  for (int i = 0; i < 9'000; ++i) old_log += "[OUT] old line " + std::to_string(i) + "\n";
  for (int i = 0; i < 14'000; ++i) new_log += "[ERR] new line " + std::to_string(i) + "\n";
  return {
      {"keys",
       "keys.txt",
       keys,
       [](const std::string& path) {
         [[maybe_unused]] const Result<void> r = remove_key(path, "tarno-1012345");
       },
       // The padded new content over the whole old length.
       static_cast<long long>(keys.size()),
       keys,
       {{"at the start", mend_at_start},
        {"by the next change",
         [](const std::string& path) { ASSERT_TRUE(add_key(path, "tarno-added").ok()); }},
        {"by the next list", [](const std::string& path) { ASSERT_TRUE(list_keys(path).ok()); }},
        {"by a list through its other link",
         [](const std::string& path) { ASSERT_TRUE(list_keys(other_link_of(path)).ok()); }}}},
      {"settings",
       "settings.json",
       settings,
       [](const std::string& path) {
         [[maybe_unused]] const auto r = settings_store(path).set("startHidden", true);
       },
       static_cast<long long>(settings.size()),
       settings,
       {{"at the start", mend_at_start},
        {"by the next change",
         [](const std::string& path) {
           ASSERT_TRUE(settings_store(path).set("connectAtStart", true).ok());
         }},
        {"by the next read", [](const std::string& path) { settings_store(path).read(); }},
        {"by a change through its other link",
         [](const std::string& path) {
           ASSERT_TRUE(settings_store(other_link_of(path)).set("connectAtStart", true).ok());
         }}}},
      {"saved log",
       "tarno.log",
       old_log,
       [new_log](const std::string& path) {
         [[maybe_unused]] const auto r = write_log(path, new_log);
       },
       static_cast<long long>(new_log.size()),
       new_log,
       {{"at the start", mend_at_start},
        {"by the next save",
         [](const std::string& path) { ASSERT_TRUE(write_log(path, "[OUT] again\n").ok()); }}}},
  };
}

class CutRewrite : public ::testing::TestWithParam<CutRewriteCase> {};

// A kill inside one of the writes of a large rewrite in place, at many
// points of it: the writes before it done, the one it hit done in part.
// Whatever it left, each way of mending it (the next start, read or change)
// finds the old content whole (a log: the new one), exactly as that way
// finds a file holding it that was never cut, with no copy left over.
TEST_P(CutRewrite, AKillInsideAWriteLeavesTheOldOrTheNewContentOnceMended) {
  const CutRewriteCase& c = GetParam();
  ASSERT_GT(c.written, static_cast<long long>(4 * kInPlacePiece));
  constexpr int kPoints = 24;
  for (int point = 0; point < kPoints; ++point) {
    // Spread over the whole write, off the pieces' edges, and one on an edge.
    const long long at = point == 0 ? static_cast<long long>(kInPlacePiece)
                                    : c.written * point / kPoints + 4093 * point % 997 + 1;
    const auto& [how, mend] = c.menders[static_cast<size_t>(point) % c.menders.size()];
    SCOPED_TRACE("killed at byte " + std::to_string(at) + ", mended " + how);
    Fixture f;
    const std::string path = f.dir.file(c.file_name);
    const std::string other = other_link_of(path);
    write_file(path, c.before);
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      kill_inside_at = at;
      c.rewrite(path);
      _exit(1);  // the kill never came
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ASSERT_NE(read_file(path), c.before) << "the kill came before any byte was overwritten";
    ASSERT_EQ(f.journal_copies(), 1u);

    // What the same way of mending makes of a file that holds the mended
    // content and was never cut.
    std::string expected;
    {
      Fixture clean;
      const std::string clean_path = clean.dir.file(c.file_name);
      write_file(clean_path, c.mended);
      ASSERT_EQ(link(clean_path.c_str(), other_link_of(clean_path).c_str()), 0);
      mend(clean_path);
      expected = read_file(clean_path);
    }
    mend(path);
    // Compared whole, not shown: a diff of such files costs minutes.
    EXPECT_TRUE(read_file(path) == expected) << "not the content a mend gives back";
    EXPECT_TRUE(read_file(other) == read_file(path));
    EXPECT_EQ(f.journal_copies(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(KeysSettingsAndLogs, CutRewrite, ::testing::ValuesIn(cut_rewrite_cases()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace
}  // namespace tarno
