#include "keys/keys_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kNbsp = "\xC2\xA0";           // U+00A0, white space
const std::string kIdeoSpace = "\xE3\x80\x80";  // U+3000, white space
const std::string kLineSep = "\xE2\x80\xA8";    // U+2028, white space
const std::string kZwsp = "\xE2\x80\x8B";       // U+200B, not white space

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string error_of(const Result<void>& r) { return r ? "(ok)" : r.error(); }

// Runs `body` in a forked child (for process-wide settings such as the uid or
// a file size limit) and returns the text it produced.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  const pid_t pid = fork();
  if (pid == 0) {
    read_end.reset();
    const std::string text = body();
    const ssize_t n = write(write_end.get(), text.data(), text.size());
    _exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  write_end.reset();
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(read_end.get(), buf, sizeof buf)) > 0) text.append(buf, n);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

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

TEST(KeysFile, AddWriteFailureIsTheSystemErrorAlone) {
  EXPECT_EQ(error_of(add_key("/dev/full", "k")), "No space left on device (os error 28)");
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
