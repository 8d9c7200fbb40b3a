// The keeper's store of lines and its reading of one stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/limits.h"
#include "keeper/kept_lines.h"
#include "keeper/kept_stream.h"

namespace tarno {
namespace {

// Checks a store of lines bounded by count and by bytes, and a reader that turns chunks of a
// stream into tagged log lines. The store tests add lines one at a time, then compare the lines
// left, the drop count and the byte total. The stream tests pass one vector through successive
// feeds: finished lines are appended to it, while an unended rest shows in tail().
std::vector<std::string> held(const KeptLines& store) {
  return {store.lines().begin(), store.lines().end()};
}

TEST(KeptLines, KeepsTheNewestWithinBothBounds) {
  struct Case {
    const char* name;
    size_t max_lines, max_bytes;
    std::vector<std::string> added;
    std::vector<std::string> expected;
    size_t dropped;
  };
  // With a byte bound of 5, "aa", "bb", "cc" come to 6 bytes, so the oldest goes and 4 remain. A
  // line over the bound by itself counts as dropped too, hence 2 for "a", "bbbb".
  const Case cases[] = {
      {"under both bounds", 3, 100, {"a", "b"}, {"a", "b"}, 0},
      {"line bound", 2, 100, {"a", "b", "c", "d"}, {"c", "d"}, 2},
      {"byte bound", 10, 5, {"aa", "bb", "cc"}, {"bb", "cc"}, 1},
      {"both, the tighter wins", 3, 3, {"aa", "b", "c", "dd"}, {"c", "dd"}, 2},
      {"a line larger than the byte bound leaves nothing", 10, 3, {"a", "bbbb"}, {}, 2},
      {"then later lines are kept again", 10, 3, {"a", "bbbb", "c"}, {"c"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptLines store(c.max_lines, c.max_bytes);
    for (const std::string& line : c.added) store.add(line);
    EXPECT_EQ(held(store), c.expected);
    EXPECT_EQ(store.dropped(), c.dropped);
    size_t bytes = 0;
    // Only the text of the held lines counts, with nothing added per line.
    for (const std::string& line : c.expected) bytes += line.size();
    EXPECT_EQ(store.bytes(), bytes);
  }
}

TEST(KeptLines, TheKeepersStoreHoldsWhatThePageShows) {
  KeptLines store = make_keeper_store();
  const size_t added = limits::kLogLines * 5 / 2;
  for (size_t i = 1; i <= added; ++i) store.add("[OUT] line " + std::to_string(i));
  ASSERT_EQ(store.lines().size(), limits::kLogLines);
  // Numbering starts at 1, hence the + 1: with a bound of 100, 250 lines go in and 151 to 250
  // stay.
  EXPECT_EQ(store.lines().front(), "[OUT] line " + std::to_string(added - limits::kLogLines + 1));
  EXPECT_EQ(store.lines().back(), "[OUT] line " + std::to_string(added));
}

TEST(KeptStream, WholeLinesAreLogLinesAndTheUnendedOneStaysRaw) {
  KeptStream stream(OutputStream::kStderr);
  std::vector<std::string> out;
  stream.feed("an err", out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(stream.tail(), "an err");
  // The tag depends on the joined line: "an err" and "or here" only make "error" together.
  stream.feed("or here\nsecond\r\nthi", out);
  EXPECT_EQ(out, (std::vector<std::string>{"[ERR] an error here", "[LOG] second"}));
  EXPECT_EQ(stream.tail(), "thi");
  out.clear();
  stream.finish(out);
  EXPECT_EQ(out, (std::vector<std::string>{"[LOG] thi"}));
  EXPECT_EQ(stream.tail(), "");
}

TEST(KeptStream, AnOverlongUnendedLineIsCutByTheKeeperAlone) {
  KeptStream stream(OutputStream::kStdout);
  std::vector<std::string> out;
  // One chunk fits within the bound, but two exceed it by one or two bytes.
  const std::string chunk(KeptStream::kMaxTailBytes / 2 + 1, 'a');
  stream.feed(chunk, out);
  EXPECT_EQ(stream.tail().size(), chunk.size());
  stream.feed(chunk, out);  // past the bound: handed to the line splitter
  EXPECT_EQ(stream.tail(), "");
  stream.feed(chunk + "\nnext", out);
  // All three chunks belong to one line, so the early hand-over must not yield a second entry.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with("[OUT] aaa")) << out[0].substr(0, 20);
  EXPECT_LE(out[0].size(), LogLineSplitter::kMaxLineBytes + 100);
  EXPECT_EQ(stream.tail(), "next");
}

}  // namespace
}  // namespace tarno
