#include "keys/keys_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "files/file_io.h"
#include "state_folder.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

namespace fs = std::filesystem;
using testing::in_child;
using testing::TempDir;

const std::string kNbsp = "\xC2\xA0";           // U+00A0, white space
const std::string kIdeoSpace = "\xE3\x80\x80";  // U+3000, white space
const std::string kLineSep = "\xE2\x80\xA8";    // U+2028, white space
const std::string kZwsp = "\xE2\x80\x8B";       // U+200B, not white space

using testing::read_file;
using testing::write_file;

std::string error_of(const Result<void>& r) { return r ? "(ok)" : r.error(); }

struct FileCase {
  const char* name;
  std::string content;
  std::vector<std::string> keys;  // what list_keys returns
  std::string remove;             // key given to remove_key
  std::string after_remove;       // the whole file afterwards
  std::string add;                // key given to add_key (on the original)
  std::string after_add;
  friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
};

class KeysFileTable : public ::testing::TestWithParam<FileCase> {};

TEST_P(KeysFileTable, ListRemoveAndAddGiveExactBytes) {
  const FileCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("keys.txt");

  write_file(path, c.content);
  auto keys = list_keys(path);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys.value(), c.keys);

  EXPECT_EQ(error_of(remove_key(path, c.remove)), "(ok)");
  EXPECT_EQ(read_file(path), c.after_remove);

  write_file(path, c.content);
  EXPECT_EQ(error_of(add_key(path, c.add)), "(ok)");
  EXPECT_EQ(read_file(path), c.after_add);
  EXPECT_EQ(dir.names(), std::set<std::string>{"keys.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Contents, KeysFileTable,
    ::testing::Values(
        FileCase{"crlf_empty_line_and_padded_key",
                 "a\r\n\r\n  b  \n",
                 {"a", "  b  "},
                 "b",
                 "a\n\n",
                 "c",
                 "a\r\n\r\n  b  \nc\n"},
        // Only one CR goes with the LF; the other is white space around the key.
        FileCase{"cr_cr_lf", "a\r\r\nb\n", {"a\r", "b"}, "a", "b\n", "x", "a\r\r\nb\nx\n"},
        // No final LF: the rewrite ends every line with LF, and an added key
        // gets a line of its own instead of extending the last one.
        FileCase{"no_final_lf", "a\r\nb", {"a", "b"}, "absent", "a\nb\n", "c", "a\r\nb\nc\n"},
        FileCase{"trailing_cr_without_lf", "a\r", {"a\r"}, "a", "", "b", "a\r\nb\n"},
        FileCase{"blank_lines_stay_unless_key_is_blank",
                 " \t\n\n" + kIdeoSpace + "\nk\n\v\f\n",
                 {"k"},
                 "k",
                 " \t\n\n" + kIdeoSpace + "\n\v\f\n",
                 "k",
                 " \t\n\n" + kIdeoSpace + "\nk\n\v\f\nk\n"},
        FileCase{"blank_key_drops_exactly_blank_lines",
                 " \t\n\nk\n" + kNbsp + "\n",
                 {"k"},
                 " ",
                 "k\n",
                 "",
                 " \t\n\nk\n" + kNbsp + "\n\n"},
        FileCase{"unicode_white_space_around_keys",
                 kNbsp + "key" + kIdeoSpace + "\n" + kLineSep + "key\nkeys\n",
                 {kNbsp + "key" + kIdeoSpace, kLineSep + "key", "keys"},
                 "\tkey" + kNbsp,
                 "keys\n",
                 "  key  ",
                 kNbsp + "key" + kIdeoSpace + "\n" + kLineSep + "key\nkeys\n  key  \n"},
        FileCase{"zero_width_space_is_part_of_the_key",
                 kZwsp + "key\nkey\n" + kZwsp + "\n",
                 {kZwsp + "key", "key", kZwsp},
                 "key",
                 kZwsp + "key\n" + kZwsp + "\n",
                 kZwsp,
                 kZwsp + "key\nkey\n" + kZwsp + "\n" + kZwsp + "\n"},
        FileCase{"hash_lines_are_keys",
                 "# not a comment\nkey\n",
                 {"# not a comment", "key"},
                 "# not a comment",
                 "key\n",
                 "#",
                 "# not a comment\nkey\n#\n"},
        FileCase{"duplicates_all_listed_all_removed",
                 "k\nk\nj\n k\n",
                 {"k", "k", "j", " k"},
                 "k",
                 "j\n",
                 "k",
                 "k\nk\nj\n k\nk\n"},
        FileCase{"empty_file", "", {}, "k", "", "k", "k\n"},
        FileCase{"only_match_leaves_empty_file", "k\r\n", {"k"}, "k", "", "", "k\r\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeysFile, AddCreatesOwnerOnlyFileAndAppendsDuplicates) {
  TempDir dir;
  const std::string path = dir.file("new.txt");
  ASSERT_EQ(error_of(add_key(path, "tarno-k")), "(ok)");
  EXPECT_EQ(read_file(path), "tarno-k\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_EQ(error_of(add_key(path, "tarno-k")), "(ok)");
  EXPECT_EQ(list_keys(path).value(), (std::vector<std::string>{"tarno-k", "tarno-k"}));
  ASSERT_EQ(error_of(remove_key(path, "tarno-k")), "(ok)");
  EXPECT_EQ(read_file(path), "");
}

TEST(KeysFile, ReadAndOpenFailuresNameThePath) {
  TempDir dir;
  const std::string missing = dir.file("missing.txt");
  const std::string plain = dir.file("plain.txt");
  const std::string not_utf8 = dir.file("latin1.txt");
  write_file(plain, "k\n");
  write_file(not_utf8, "caf\xE9\n");
  const std::string under_file = plain + "/keys.txt";
  const std::string directory = dir.path().string();

  struct Case {
    std::string path, read_error, open_error;
  };
  const Case cases[] = {
      {missing, "No such file or directory (os error 2)", ""},
      {directory, "Is a directory (os error 21)", "Is a directory (os error 21)"},
      {under_file, "Not a directory (os error 20)", "Not a directory (os error 20)"},
      {dir.file("no/such/dir.txt"), "No such file or directory (os error 2)",
       "No such file or directory (os error 2)"},
      {not_utf8, "stream did not contain valid UTF-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto listed = list_keys(c.path);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "Cannot read " + c.path + ": " + c.read_error);
    EXPECT_EQ(error_of(remove_key(c.path, "k")), "Cannot read " + c.path + ": " + c.read_error);
    if (!c.open_error.empty()) {
      EXPECT_EQ(error_of(add_key(c.path, "k")), "Cannot open " + c.path + ": " + c.open_error);
    }
  }
  // A failed read leaves the file untouched; nothing was created.
  EXPECT_EQ(read_file(not_utf8), "caf\xE9\n");
  EXPECT_EQ(dir.names(), (std::set<std::string>{"latin1.txt", "plain.txt"}));
}

TEST(KeysFile, PermissionDeniedForAnotherUser) {
  TempDir dir;
  const std::string path = dir.file("keys.txt");
  write_file(path, "k\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Root reads anything, so the calls run as an unprivileged user; any other
  // user is kept out by the mode.
  const bool root = geteuid() == 0;
  if (!root) {
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
  }
  const std::string got = in_child([&] {
    if (root && setuid(65534) != 0) return std::string("setuid failed");
    const auto listed = list_keys(path);
    return (listed ? std::string("(ok)") : listed.error()) + "|" + error_of(add_key(path, "x")) +
           "|" + error_of(remove_key(path, "k"));
  });
  const std::string denied = "Permission denied (os error 13)";
  EXPECT_EQ(got, "Cannot read " + path + ": " + denied + "|Cannot open " + path + ": " + denied +
                     "|Cannot read " + path + ": " + denied);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(read_file(path), "k\n");
}

TEST(KeysFile, PathWithNulIsRefusedAndNothingTouched) {
  TempDir dir;
  const std::string real = dir.file("keys.txt");
  write_file(real, "k\n");
  // The system would see the path only up to the NUL: the file above.
  const std::string path = real + std::string("\0.bak", 5);
  const std::string why = ": the path contains a NUL character";

  const auto listed = list_keys(path);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Cannot read " + path + why);
  EXPECT_EQ(error_of(add_key(path, "x")), "Cannot open " + path + why);
  EXPECT_EQ(error_of(remove_key(path, "k")), "Cannot read " + path + why);
  EXPECT_EQ(read_file(real), "k\n");
  EXPECT_EQ(dir.names(), std::set<std::string>{"keys.txt"});
}

// A file that may be written but not read: its last byte is unknown, so the
// key goes on a new line in any case (an empty line holds no key).
TEST(KeysFile, AddToAFileThatCannotBeReadStartsANewLine) {
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {"a", "a\nb\n"},
      {"a\n", "a\n\nb\n"},
      {"", "b\n"},  // an empty file has no last line to protect
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("keys.txt");
    write_file(path, c.before);
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(path.c_str(), testing::kNobody, testing::kNobody), 0);
    }

    const std::string got = in_child([&] {
      if (!testing::drop_root()) return std::string("could not give up root");
      return error_of(add_key(path, "b"));
    });
    EXPECT_EQ(got, "(ok)");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(read_file(path), c.after);
  }
}

// The file may be written but its directory not changed (a group-writable
// /etc/tarno/keys.txt): no new file can go beside it, so the new content is
// written over the old one. When the file may not be written either, it is
// refused as add_key refuses it, and the old content stays whole.
TEST(KeysFile, RemoveInADirectoryThatMayNotBeChanged) {
  struct Case {
    const char* name;
    mode_t file_mode;
    bool allowed;
    std::string after;
  };
  const std::string before = "a\r\nb\r\nc";
  const Case cases[] = {
      {"writable file", 0600, true, "b\nc\n"},
      {"read-only file", 0400, false, before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path locked = dir.path() / "locked";
    fs::create_directory(locked);
    const std::string path = (locked / "keys.txt").string();
    write_file(path, before);
    ASSERT_EQ(chmod(path.c_str(), c.file_mode), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(path.c_str(), testing::kNobody, testing::kNobody), 0);
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    struct stat st_before;
    ASSERT_EQ(stat(path.c_str(), &st_before), 0);
    const std::string state = testing::state_folder_for_dropped_root(dir.path());

    const std::string got = in_child([&] {
      if (!testing::drop_root()) return std::string("could not give up root");
      setenv("XDG_STATE_HOME", state.c_str(), 1);
      return error_of(remove_key(path, "a"));
    });
    EXPECT_EQ(got,
              c.allowed ? "(ok)" : "Cannot open " + path + ": Permission denied (os error 13)");
    ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(read_file(path), c.after);
    struct stat st_after;
    ASSERT_EQ(stat(path.c_str(), &st_after), 0);
    EXPECT_EQ(st_after.st_ino, st_before.st_ino);
    EXPECT_EQ(fs::directory_iterator(locked)->path().filename(), "keys.txt");
    EXPECT_EQ(std::distance(fs::directory_iterator(locked), fs::directory_iterator()), 1);
  }
}

// A wrong pick (a log of some GiB) must not be loaded whole; nothing changes.
TEST(KeysFile, FileOverTheSizeLimitIsRefused) {
  TempDir dir;
  const std::string path = dir.file("huge.log");
  { std::ofstream(path) << "k\n"; }
  constexpr off_t kSize = 64 * 1024 * 1024 + 1;
  ASSERT_EQ(truncate(path.c_str(), kSize), 0);  // sparse: takes no disk space
  const std::string expected =
      "Cannot read " + path +
      ": the file is too large (67108865 bytes; the limit is 67108864 bytes)";

  const auto listed = list_keys(path);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), expected);
  EXPECT_EQ(error_of(remove_key(path, "k")), expected);
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(kSize));
  std::string start(3, ' ');
  std::ifstream(path, std::ios::binary).read(start.data(), 3);
  EXPECT_EQ(start, std::string("k\n\0", 3));
  // Appending reads nothing, so it is unaffected.
  EXPECT_EQ(error_of(add_key(path, "x")), "(ok)");
}

TEST(ReadAll, HoldsAtMostTheLimit) {
  TempDir dir;
  const std::string path = dir.file("f");
  write_file(path, "0123456789");
  struct Case {
    std::string path;
    size_t limit;
    int err;
    std::string content;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {path, 10, 0, "0123456789", std::nullopt},
      {path, 9, EFBIG, "", 10},
      {path, 0, EFBIG, "", 10},
      {"/dev/zero", 100'000, EFBIG, "", std::nullopt},  // no size to give
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
    const UniqueFd fd(open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    std::string content;
    std::optional<std::uint64_t> size;
    EXPECT_EQ(read_all(fd.get(), c.limit, &content, &size), c.err);
    EXPECT_EQ(content, c.content);
    EXPECT_EQ(size, c.size);
  }
}

// A write that stops part way (here at the file size limit, after a short
// write) leaves no part of the key: its start would read as a key.
TEST(KeysFile, FailedAddCutsTheFileBackToItsOldLength) {
  TempDir dir;
  const std::string path = dir.file("keys.txt");
  const std::string before = std::string(1000, 'k') + "\ntarno-AAAA";
  write_file(path, before);
  const std::string got = in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    return error_of(add_key(path, "tarno-" + std::string(100, 'S')));
  });
  EXPECT_EQ(got, "File too large (os error 27)");
  EXPECT_EQ(read_file(path), before);

  // A file this call made goes again.
  const std::string fresh = dir.file("new.txt");
  const std::string made = in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{10, 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    return error_of(add_key(fresh, "tarno-SECRET"));
  });
  EXPECT_EQ(made, "File too large (os error 27)");
  EXPECT_FALSE(fs::exists(fresh));
}

// A key with a line break would be written as two keys, neither of them the
// one added; one with a NUL would be read by the core only up to it.
TEST(KeysFile, AddRefusesAKeyWithALineBreakOrANul) {
  TempDir dir;
  const std::string path = dir.file("keys.txt");
  const std::string missing = dir.file("missing.txt");
  write_file(path, "a\n");
  const std::string line_break = "Cannot add the key: it contains a line break";
  const std::string nul = "Cannot add the key: it contains a NUL character";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x\ny", line_break},
      {"x\r", line_break},
      {"\n", line_break},
      {"\r\n", line_break},
      {"tarno-A\rtarno-B", line_break},
      {std::string("tarno-A\0tarno-B", 15), nul},
      {std::string("\0", 1), nul},
      {std::string("tarno-A\0", 8), nul},
  };
  for (const auto& [key, refusal] : cases) {
    SCOPED_TRACE(::testing::PrintToString(key));
    EXPECT_EQ(error_of(add_key(path, key)), refusal);
    EXPECT_EQ(error_of(add_key(missing, key)), refusal);
  }
  EXPECT_EQ(read_file(path), "a\n");
  EXPECT_EQ(dir.names(), std::set<std::string>{"keys.txt"});
  // Other white space and control characters stay the page's business.
  EXPECT_EQ(error_of(add_key(path, "\tx\vy\f")), "(ok)");
  EXPECT_EQ(read_file(path), "a\n\tx\vy\f\n");
}

// A FIFO, a socket or a device as keys path is refused at once, within
// 100 ms: opened without O_NONBLOCK a FIFO would block the window for good.
TEST(KeysFile, SpecialFilesAreRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("keys.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = dir.file("keys.sock");
  const UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string fifo_link = dir.file("link-to-fifo");
  ASSERT_EQ(symlink(fifo.c_str(), fifo_link.c_str()), 0);

  struct Case {
    std::string path, what;
  };
  const Case cases[] = {
      {fifo, "a FIFO"},
      {fifo_link, "a FIFO"},
      {socket_path, "a socket"},
      {"/dev/null", "a character device"},
      {"/dev/zero", "a character device"},
  };
  // A hang fails the test instead of stopping the run.
  const std::string got = in_child([&] {
    alarm(10);
    std::string report;
    for (const Case& c : cases) {
      const std::string reason = ": it is " + c.what + ", not a regular file";
      const std::string read_error = "Cannot read " + c.path + reason;
      const std::string open_error = "Cannot open " + c.path + reason;
      const auto check = [&](const char* command, const std::string& error, const auto& run) {
        // The quickest of three tries: a busy machine may hold up one, a
        // call that blocks holds up all.
        auto quickest = std::chrono::steady_clock::duration::max();
        std::string result;
        for (int attempt = 0; attempt < 3; ++attempt) {
          const auto start = std::chrono::steady_clock::now();
          result = run();
          quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
        }
        if (result != error) report += std::string(command) + " " + c.path + ": " + result + "\n";
        if (quickest > std::chrono::milliseconds(100)) {
          report += std::string(command) + " " + c.path + " took over 100 ms\n";
        }
      };
      check("list_keys", read_error, [&] {
        const auto r = list_keys(c.path);
        return r ? std::string("(ok)") : r.error();
      });
      check("add_key", open_error, [&] { return error_of(add_key(c.path, "k")); });
      check("remove_key", read_error, [&] { return error_of(remove_key(c.path, "k")); });
    }
    return report;
  });
  EXPECT_EQ(got, "");
  EXPECT_EQ(dir.names(), (std::set<std::string>{"keys.fifo", "keys.sock", "link-to-fifo"}));
}

TEST(KeysFile, FailedRemoveKeepsOldContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("keys.txt");
  const std::string content = "gone\n" + std::string(4096, 'k') + "\n";
  write_file(path, content);
  // The new content is larger than the size limit, so its write fails midway.
  const std::string got = in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    return error_of(remove_key(path, "gone"));
  });
  EXPECT_EQ(got, "File too large (os error 27)");
  EXPECT_EQ(read_file(path), content);
  EXPECT_EQ(dir.names(), std::set<std::string>{"keys.txt"});
}

// On a full disk the new file beside the keys file cannot be written; a
// removal only shrinks the file, so it goes through in place. Done on a small
// file system of its own, mounted in a child's private mount namespace.
TEST(KeysFile, RemovalOnAFullDiskGoesThroughInPlace) {
  TempDir dir;
  const std::string mount_point = dir.file("small");
  fs::create_directory(mount_point);
  const std::string got = in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
      return std::string("skip: cannot mount a file system here");
    }
    const std::string path = mount_point + "/keys.txt";
    std::string content;
    for (int i = 0; i < 200; ++i) content += "tarno-key-" + std::to_string(i) + "\n";
    write_file(path, content);
    // Fill what is left, so not even one block is free.
    {
      std::ofstream filler(mount_point + "/filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    }
    std::string report = error_of(remove_key(path, "tarno-key-7"));
    const std::string now = read_file(path);
    const auto keys = list_keys(path);
    report += keys && keys.value().size() == 199 && now.find("tarno-key-7\n") == std::string::npos
                  ? " removed"
                  : " not removed";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(mount_point)) {
      names.insert(entry.path().filename().string());
    }
    for (const std::string& name : names) report += " " + name;
    return report;
  });
  if (got.rfind("skip:", 0) == 0) GTEST_SKIP() << got;
  EXPECT_EQ(got, "(ok) removed filler keys.txt");
}

TEST(KeysFile, RemoveKeepsModeOwnerAndSymbolicLink) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  const std::string real = dir.file("real/keys.txt");
  const std::string link = dir.file("keys-link.txt");
  write_file(real, "a\nb\n");
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(real.c_str(), 65534, 65534), 0);
  }
  struct stat before;
  ASSERT_EQ(stat(real.c_str(), &before), 0);
  ASSERT_EQ(symlink("real/keys.txt", link.c_str()), 0);

  ASSERT_EQ(error_of(remove_key(link, "a")), "(ok)");

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real/keys.txt");
  EXPECT_EQ(read_file(real), "b\n");
  struct stat after;
  ASSERT_EQ(stat(real.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(dir.names(), (std::set<std::string>{"keys-link.txt", "real"}));
  EXPECT_EQ(fs::directory_iterator(dir.path() / "real")->path().filename(), "keys.txt");
}

}  // namespace
}  // namespace tarno
