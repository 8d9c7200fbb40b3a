#include "commands/save_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "commands/command_table.h"
#include "posted_work.h"
#include "recording_sink.h"
#include "state_folder.h"
#include "test_fixtures.h"

namespace tarno {
namespace {

using nlohmann::json;

// Answers the dialog as a user would have: with a path, or by cancelling.
class AnsweringChooser : public SavePathChooser {
 public:
  std::optional<std::string> answer;
  std::vector<std::string> asked;

  std::optional<std::string> choose_save_path(std::string_view suggested_name) override {
    asked.emplace_back(suggested_name);
    return answer;
  }
};

using testing::read_file;

class SaveLogTest : public ::testing::Test {
 protected:
  Reply save(const std::string& text) {
    return dispatch(context_, "save_log", json{{"text", text}});
  }

  testing::TempDir dir_;
  AnsweringChooser chooser_;
  StateMutex state_;
  CommandContext context_{.app = std::make_shared<testing::RecordingSink>(),
                          .state = state_,
                          .save_chooser = &chooser_};
};

TEST_F(SaveLogTest, CancelWritesNothingAndIsNoError) {
  const Reply r = save("[OUT] a\n");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(chooser_.asked, std::vector<std::string>{"tarno.log"});
  EXPECT_TRUE(dir_.names().empty());
}

TEST_F(SaveLogTest, NewFileHoldsTheWholeTextAndNothingElseIsLeft) {
  const std::string path = dir_.file("log \xC3\xA9.txt");
  chooser_.answer = path;
  const std::string text = "[OUT] first\n[ERR] " + std::string(48 * 1024, 'z') + "\n";
  const Reply r = save(text);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(json::parse(r.json), path);
  EXPECT_EQ(read_file(path), text);
  EXPECT_EQ(dir_.names(), std::set<std::string>{"log \xC3\xA9.txt"});
  // A new file gets the mode any new file gets here.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(SaveLogTest, ExistingFileIsReplacedWholeThroughItsLink) {
  const std::string target = dir_.file("old.log");
  std::ofstream(target) << "an old and much longer content than the new one\n";
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  const std::string link = dir_.file("link.log");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  chooser_.answer = link;
  ASSERT_TRUE(save("new\n").ok);
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(dir_.names(), (std::set<std::string>{"old.log", "link.log"}));
}

// An existing file is replaced whatever its size: it is not read, neither
// when it is replaced by a new file nor when a second link makes it be
// rewritten in place.
TEST_F(SaveLogTest, ALargeExistingFileIsReplaced) {
  constexpr off_t kSize = 100 * 1024 * 1024;
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "with a second link" : "alone");
    const std::string path = dir_.file(linked ? "linked.log" : "big.log");
    {
      const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_EQ(ftruncate(fd.get(), kSize), 0);  // sparse: costs no disk
    }
    if (linked) {
      ASSERT_EQ(link(path.c_str(), dir_.file("other.log").c_str()), 0);
    }
    chooser_.answer = path;
    const Reply r = save("[OUT] short\n");
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(read_file(path), "[OUT] short\n");
    if (linked) {
      EXPECT_EQ(read_file(dir_.file("other.log")), "[OUT] short\n");
    }
  }
}

// A file its user may write but not read is replaced all the same, alone and
// with a second link (then in place): saving never opens it for reading.
TEST_F(SaveLogTest, AWriteOnlyFileIsReplaced) {
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir_.path().c_str(), testing::kNobody, testing::kNobody), 0);
  }
  // In place, the new text goes to the journal first, in a folder of that user.
  const std::string state = testing::state_folder_for_dropped_root(dir_.path());
  const std::string got = testing::in_child([&] {
    if (!testing::drop_root()) return std::string("cannot give up root");
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    std::string report;
    for (const bool linked : {false, true}) {
      const std::string path = dir_.file(linked ? "linked.log" : "alone.log");
      testing::write_file(path, "old text that is longer than the new\n");
      if (chmod(path.c_str(), 0200) != 0) return std::string("chmod failed");
      if (linked && link(path.c_str(), dir_.file("other.log").c_str()) != 0)
        return std::string("link failed");
      const auto saved = write_log(path, "[OUT] new\n");
      struct stat st;
      stat(path.c_str(), &st);
      chmod(path.c_str(), 0600);
      report += (saved ? "saved " : saved.error() + " ") + read_file(path);
      report += (st.st_mode & 07777) == 0200 ? "" : "(mode changed)";
    }
    return report;
  });
  EXPECT_EQ(got, "saved [OUT] new\nsaved [OUT] new\n");
}

// With a files queue the dialog is asked on the loop's thread, and the file
// is written on the queue: the reply comes through the loop.
TEST_F(SaveLogTest, WritesOnTheFilesQueue) {
  testing::PostedWork loop;
  BackgroundQueue queue(loop.post());
  context_.files_queue = &queue;
  const std::string path = dir_.file("queued.log");
  chooser_.answer = path;
  std::optional<Reply> reply;
  dispatch(context_, "save_log", json{{"text", "[OUT] a\n"}}, [&](Reply r) { reply = r; });
  EXPECT_EQ(chooser_.asked.size(), 1u);
  EXPECT_FALSE(reply.has_value());
  ASSERT_TRUE(loop.run(1));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json::parse(reply->json), path);
  EXPECT_EQ(read_file(path), "[OUT] a\n");
}

TEST_F(SaveLogTest, FailuresNameThePathAndLeaveNothingBehind) {
  std::filesystem::create_directory(dir_.file("a-directory"));
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {dir_.file("missing/x.log"),
       "Cannot write " + dir_.file("missing/x.log") + ": No such file or directory (os error 2)"},
      {dir_.file("a-directory"),
       "Cannot write " + dir_.file("a-directory") + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    chooser_.answer = c.path;
    const Reply r = save("text\n");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(json::parse(r.json), c.expected);
  }
  EXPECT_EQ(dir_.names(), std::set<std::string>{"a-directory"});
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("a-directory")));
}

TEST(SaveLog, WithoutADialogOrTextItRefuses) {
  StateMutex state;
  const CommandContext no_dialog{std::make_shared<testing::RecordingSink>(), state};
  const Reply r = dispatch(no_dialog, "save_log", json{{"text", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(json::parse(r.json), "Saving is not available in this window");
  AnsweringChooser chooser;
  const CommandContext context{
      .app = std::make_shared<testing::RecordingSink>(), .state = state, .save_chooser = &chooser};
  EXPECT_FALSE(dispatch(context, "save_log", json::object()).ok);
  EXPECT_TRUE(chooser.asked.empty());
}

}  // namespace
}  // namespace tarno
