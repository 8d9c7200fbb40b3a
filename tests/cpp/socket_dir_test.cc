// Where keepers listen: the private directory under XDG_RUNTIME_DIR.
#include "keeper/socket_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_fixtures.h"

namespace tarno {
namespace {

using testing::TempDir;

// Uses lstat so that a symbolic link is not followed. The mask drops the file type and keeps the
// permission and special bits; a missing path gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(KeeperSocketDir, MadePrivateOrRefused) {
  // prepare is a plain function pointer, so the lambdas in the table cannot capture anything.
  struct Case {
    const char* name;
    void (*prepare)(const std::string& dir);
    bool ok;
    const char* error_end;  // how a refusal's text ends
  };
  // The too open case needs chmod because mkdir's mode is cut by the umask: with 022, 0777 would
  // become 0755. The link points to a real directory with mode 0700, so it is refused for being a
  // link and not for its target.
  const Case cases[] = {
      {"missing: created", [](const std::string&) {}, true, ""},
      {"private already", [](const std::string& d) { ::mkdir(d.c_str(), 0700); }, true, ""},
      {"too open: closed up",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0777);
       },
       true, ""},
      {"a symbolic link to a directory",
       [](const std::string& d) {
         ::mkdir((d + ".real").c_str(), 0700);
         ::symlink((d + ".real").c_str(), d.c_str());
       },
       false, " is not a directory"},
      {"a file", [](const std::string& d) { std::ofstream(d) << "x"; }, false,
       " is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir runtime;
    const std::string dir = runtime.file("dev.tarno.gui");
    c.prepare(dir);
    Result<std::string> got = keeper_socket_dir(runtime.path().c_str(), "dev.tarno.gui");
    ASSERT_EQ(got.ok(), c.ok) << (got ? got.value() : got.error());
    if (c.ok) {
      EXPECT_EQ(got.value(), dir);
      EXPECT_EQ(mode_of(dir), 0700u);
    } else {
      // Only the end is compared, as the text before it holds the temporary path.
      EXPECT_TRUE(got.error().ends_with(c.error_end)) << got.error();
    }
  }
}

TEST(KeeperSocketDir, AnotherUsersDirectoryIsRefusedAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir runtime;
  const std::string dir = runtime.file("dev.tarno.gui");
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chown(dir.c_str(), testing::kNobody, testing::kNobody), 0);
  // Set again after mkdir, whose mode the umask may have reduced, so that the last check can
  // expect exactly 0777.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  Result<std::string> got = keeper_socket_dir(runtime.path().c_str(), "dev.tarno.gui");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), dir + " belongs to another user");
  // Root could have changed the mode, so an unchanged 0777 shows that the owner is checked before
  // any closing up.
  EXPECT_EQ(mode_of(dir), 0777u);
}

TEST(KeeperSocketDir, NoUsableRuntimeDirectory) {
  // An unset variable and an empty one are treated alike.
  EXPECT_EQ(keeper_socket_dir(nullptr, "dev.tarno.gui").error(), "XDG_RUNTIME_DIR is not set");
  EXPECT_EQ(keeper_socket_dir("", "dev.tarno.gui").error(), "XDG_RUNTIME_DIR is not set");
  EXPECT_EQ(keeper_socket_dir("run/user/1000", "dev.tarno.gui").error(),
            "XDG_RUNTIME_DIR is not an absolute path");
  // 121 characters, while a Unix socket address on Linux has room for 108 bytes.
  const std::string deep = "/" + std::string(120, 'd');
  EXPECT_TRUE(keeper_socket_dir(deep.c_str(), "dev.tarno.gui")
                  .error()
                  .ends_with("is too long a path for a socket"));
}

TEST(KeeperSocketDir, SocketNames) {
  EXPECT_EQ(keeper_socket_name(4242, 77), "keeper-4242-77.sock");
  // Two keepers of one core never share a name.
  EXPECT_NE(keeper_socket_name(4242, 77), keeper_socket_name(4242, 78));
  EXPECT_TRUE(is_keeper_socket_name("keeper-4242-77.sock"));
  // Near misses: a missing or empty number, a letter among the digits, a third number, another
  // prefix, something after the suffix, and a number of eleven digits.
  for (const char* other :
       {"keeper-.sock", "keeper-4242.sock", "keeper-42a-1.sock", "keeper-42-.sock",
        "keeper--42.sock", "keeper-42-1.sock.new", ".keeper-42-1.new", "keeper-12345678901-1.sock",
        "keeper-1-2-3.sock", "other-42-1.sock"}) {
    EXPECT_FALSE(is_keeper_socket_name(other)) << other;
  }
  // The temporary name must not pass for a finished socket.
  EXPECT_FALSE(is_keeper_socket_name(keeper_socket_temp_name(42, 1)));
}

// Without a usable runtime directory keepers listen in a private folder of
// our own; one that someone else made there is refused, never used.
TEST(KeeperSocketDir, FallsBackToAPrivateFolderOfOurOwn) {
  const std::string deep = "/" + std::string(120, 'd');
  struct Case {
    const char* name;
    const char* runtime_dir;
    bool someone_else_made_it;
  };
  const Case cases[] = {
      {"unset", nullptr, false},
      {"too long a path", deep.c_str(), false},
      {"unset, the folder made by another user", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    // The folder's path depends on the user id as well as on the base directory and the
    // application's name.
    const std::string expected =
        fallback_socket_dir_path(base.path().string(), "dev.tarno.gui", ::geteuid());
    if (c.someone_else_made_it) {
      // Skips this row alone; GTEST_SKIP would mark the whole test as skipped, though the other
      // rows need no root.
      if (::geteuid() != 0) continue;  // needs root to give a folder away
      ASSERT_EQ(::mkdir(expected.c_str(), 0777), 0);
      ASSERT_EQ(::chown(expected.c_str(), testing::kNobody, testing::kNobody), 0);
    }
    Result<std::string> got =
        keeper_socket_dir_or_fallback(c.runtime_dir, "dev.tarno.gui", base.path().string());
    if (c.someone_else_made_it) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().ends_with(expected + " belongs to another user")) << got.error();
      // A refusal has no directory to check, so the checks below are for the rows that succeed.
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got.value(), expected);
    EXPECT_EQ(mode_of(expected), 0700u);
  }
  // A usable runtime directory is used as before.
  TempDir runtime, base;
  // Both directories would do here, so the result shows that the runtime directory comes first.
  EXPECT_EQ(
      keeper_socket_dir_or_fallback(runtime.path().c_str(), "dev.tarno.gui", base.path().string())
          .value(),
      runtime.file("dev.tarno.gui"));
}

}  // namespace
}  // namespace tarno
