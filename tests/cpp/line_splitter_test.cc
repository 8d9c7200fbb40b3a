#include "process/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarno {
namespace {

using Lines = std::vector<std::string>;

struct SplitCase {
  const char* name;
  OutputStream stream;
  std::string bytes;
  Lines expected;
};

constexpr OutputStream kOut = OutputStream::kStdout;
constexpr OutputStream kErr = OutputStream::kStderr;

// Feeds `bytes` in pieces of `chunk` bytes (0: all at once), then ends the stream.
Lines split(OutputStream stream, const std::string& bytes, size_t chunk) {
  LogLineSplitter splitter(stream);
  Lines out;
  const size_t step = chunk == 0 ? std::max<size_t>(bytes.size(), 1) : chunk;
  for (size_t at = 0; at < bytes.size(); at += step) {
    splitter.feed(std::string_view(bytes).substr(at, step), out);
  }
  splitter.finish(out);
  return out;
}

const std::string kLong(70'000, 'x');  // longer than 64 KiB and than the read buffer

const SplitCase kCases[] = {
    {"PlainLines", kOut, "a\nb\n", {"[OUT] a", "[OUT] b"}},
    {"NothingAtAll", kOut, "", {}},
    {"CrLf", kOut, "a\r\nb\r\n", {"[OUT] a", "[OUT] b"}},
    {"CrCrLfKeepsOneCr", kOut, "a\r\r\n", {"[OUT] a\r"}},
    {"CrInsideStays", kOut, "a\rb\n", {"[OUT] a\rb"}},
    {"EmptyLinesGiveBarePrefix", kOut, "\n\r\n", {"[OUT] ", "[OUT] "}},
    {"EmptyStderrLine", kErr, "\n", {"[LOG] "}},
    {"LastLineWithoutLf", kOut, "x\ny", {"[OUT] x", "[OUT] y"}},
    {"LastLineKeepsItsCrWithoutLf", kOut, "y\r", {"[OUT] y\r"}},
    {"InvalidUtf8Dropped", kOut, "ok\n\xFF\xFE\nnext\n", {"[OUT] ok", "[OUT] next"}},
    {"TruncatedSequenceDropped", kErr, "\xE2\x82\nafter", {"[LOG] after"}},
    {"InvalidLastLineDropped", kOut, "ok\nbad\xC0\xAF", {"[OUT] ok"}},
    {"MultiByteAcrossChunks", kOut, "\xE2\x82\xAC \xC3\xA9\n", {"[OUT] \xE2\x82\xAC \xC3\xA9"}},
    {"ControlsPassThrough", kOut, "\x1B[31mred\x1B[0m\t\x01\n", {"[OUT] \x1B[31mred\x1B[0m\t\x01"}},
    {"NulInsideALine", kErr, std::string("a\0b\n", 4), {std::string("[LOG] a\0b", 9)}},
    {"VeryLongLine", kOut, kLong + "\nshort\n", {"[OUT] " + kLong, "[OUT] short"}},
    {"VeryLongLastLine", kErr, "e\n" + kLong, {"[LOG] e", "[LOG] " + kLong}},
    {"StdoutNeverClassified", kOut, "ERROR x\nerror\n", {"[OUT] ERROR x", "[OUT] error"}},
    {"StderrClassification",
     kErr,
     "ERROR: down\nan error here\nterror\nERRORS\nError y\neRRoR\nErRoR\nfine\n",
     {"[ERR] ERROR: down", "[ERR] an error here", "[ERR] terror", "[ERR] ERRORS", "[LOG] Error y",
      "[LOG] eRRoR", "[LOG] ErRoR", "[LOG] fine"}},
    {"ClassifiedAfterStripping", kErr, "err\r\nor\n", {"[LOG] err", "[LOG] or"}},
};

TEST(LogLineSplitter, TableInAwkwardChunks) {
  for (const SplitCase& c : kCases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{8192}, size_t{0}}) {
      EXPECT_EQ(split(c.stream, c.bytes, chunk), c.expected) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(LogLineSplitter, LineWaitsForItsLf) {
  LogLineSplitter splitter(kOut);
  Lines out;
  splitter.feed("par", out);
  splitter.feed("tial", out);
  EXPECT_TRUE(out.empty());
  splitter.feed("\nnext", out);
  EXPECT_EQ(out, Lines{"[OUT] partial"});
  splitter.finish(out);
  EXPECT_EQ(out, (Lines{"[OUT] partial", "[OUT] next"}));
  splitter.finish(out);  // nothing is left to deliver twice
  EXPECT_EQ(out.size(), 2u);
}

}  // namespace
}  // namespace tarno
