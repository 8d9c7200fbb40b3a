/*
 * Feeds LogLineSplitter raw output in pieces and checks the log lines that come out: a six-byte
 * prefix, then the text made valid UTF-8 and cut at a limit. Two tables of cases go through
 * split(), which uses a new splitter for each run, and must give the same lines at each piece size
 * tried. The other tests drive a splitter by hand to look at its state between calls: what it
 * holds back, what finish() releases and whether its byte counts add up.
 */
#include "process/line_splitter.h"

#include <gtest/gtest.h>

#include <random>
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

// Stdout lines get [OUT] whatever they say; a stderr line gets [ERR] if it contains ERROR or
// error, even inside a word, and otherwise [LOG].
constexpr OutputStream kOut = OutputStream::kStdout;
constexpr OutputStream kErr = OutputStream::kStderr;

// Feeds `bytes` in pieces of `chunk` bytes (0: all at once), then ends the stream.
Lines split(OutputStream stream, const std::string& bytes, size_t chunk,
            size_t max_line_bytes = LogLineSplitter::kMaxLineBytes) {
  LogLineSplitter splitter(stream, max_line_bytes);
  Lines out;
  const size_t step = chunk == 0 ? std::max<size_t>(bytes.size(), 1) : chunk;
  for (size_t at = 0; at < bytes.size(); at += step) {
    splitter.feed(std::string_view(bytes).substr(at, step), out);
  }
  // Delivers a last line that has no LF; without this call "x\ny" would give only x.
  splitter.finish(out);
  return out;
}

// 70,000 - 49,152 = 20,848 bytes cut. Both strings have to stay above kCases, which copies them
// while globals are initialised in the order of their definition.
const std::string kLong(70'000, 'x');  // longer than the limit and than the read buffer
// What is left of it: the first 48 KiB and the marker.
const std::string kLongCut = std::string(49152, 'x') + " \u2026 [20848 bytes cut]";

// Only the one CR directly before an LF belongs to the line end: CR CR LF keeps one CR, and a CR
// at the end of the stream stays. The number of marks is not the number of bad bytes: FF FE gives
// two, the truncated E2 82 gives one. Text with a NUL needs an explicit length, here 6 bytes of
// prefix + 3 = 9, since a plain literal would stop at the NUL.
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
    {"InvalidUtf8Replaced",
     kOut,
     "ok\n\xFF\xFE\nnext\n",
     {"[OUT] ok", "[OUT] \xEF\xBF\xBD\xEF\xBF\xBD", "[OUT] next"}},
    {"Latin1ErrorLineKept",
     kErr,
     "error: no file caf\xE9\n",
     {"[ERR] error: no file caf\xEF\xBF\xBD"}},
    {"TruncatedSequenceReplaced", kErr, "\xE2\x82\nafter", {"[LOG] \xEF\xBF\xBD", "[LOG] after"}},
    {"InvalidLastLineReplaced",
     kOut,
     "ok\nbad\xC0\xAF",
     {"[OUT] ok", "[OUT] bad\xEF\xBF\xBD\xEF\xBF\xBD"}},
    {"MultiByteAcrossChunks", kOut, "\xE2\x82\xAC \xC3\xA9\n", {"[OUT] \xE2\x82\xAC \xC3\xA9"}},
    {"ControlsPassThrough", kOut, "\x1B[31mred\x1B[0m\t\x01\n", {"[OUT] \x1B[31mred\x1B[0m\t\x01"}},
    {"NulInsideALine", kErr, std::string("a\0b\n", 4), {std::string("[LOG] a\0b", 9)}},
    {"LineOf40KiBWhole",
     kErr,
     std::string(40 * 1024, 'y') + "\n",
     {"[LOG] " + std::string(40 * 1024, 'y')}},
    {"VeryLongLine", kOut, kLong + "\nshort\n", {"[OUT] " + kLongCut, "[OUT] short"}},
    {"VeryLongLastLine", kErr, "e\n" + kLong, {"[LOG] e", "[LOG] " + kLongCut}},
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
    // Pieces of 1 part each CR from its LF and split every multi-byte character; 8192 breaks up
    // only the long lines; 0 gives everything in one call.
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

// Lines longer than the limit, here 8 bytes so the cases stay readable.
const SplitCase kCutCases[] = {
    {"AtTheLimitWhole", kOut, "12345678\n", {"[OUT] 12345678"}},
    {"OneOverCut", kOut, "123456789\n", {"[OUT] 12345678 \u2026 [1 byte cut]"}},
    {"ManyOverCut",
     kOut,
     "123456789abcdef\nok\n",
     {"[OUT] 12345678 \u2026 [7 bytes cut]", "[OUT] ok"}},
    {"LineEndNotCounted", kOut, "123456789\r\n", {"[OUT] 12345678 \u2026 [1 byte cut]"}},
    {"CrLfAtTheLimitWhole", kOut, "12345678\r\n", {"[OUT] 12345678"}},
    {"KeptCrCountsAsText", kOut, "1234567\r\r\n", {"[OUT] 1234567\r"}},
    {"KeptCrOverTheLimit", kOut, "12345678\r\r\n", {"[OUT] 12345678 \u2026 [1 byte cut]"}},
    {"LastLineKeepsItsCr", kOut, "123456789\r", {"[OUT] 12345678 \u2026 [2 bytes cut]"}},
    {"CutOnACharacterBoundary",
     kOut,
     "1234567\xE2\x82\xACx\n",
     {"[OUT] 1234567 \u2026 [4 bytes cut]"}},
    {"WholeCharacterAtTheLimitKept",
     kOut,
     "12345\xE2\x82\xACx\n",
     {"[OUT] 12345\xE2\x82\xAC \u2026 [1 byte cut]"}},
    {"ClassFromTheCutPart", kErr, "aaaaaaaaaaaaaERROR\n", {"[ERR] aaaaaaaa \u2026 [10 bytes cut]"}},
    {"ClassFromAWordAcrossTheCut", kErr, "aaaaaaaerror\n", {"[ERR] aaaaaaae \u2026 [4 bytes cut]"}},
    {"ClassStillCaseSensitive",
     kErr,
     "aaaaaaaaaaaaError\n",
     {"[LOG] aaaaaaaa \u2026 [9 bytes cut]"}},
    {"StdoutStillNeverClassified",
     kOut,
     "aaaaaaaaaaaaERROR\n",
     {"[OUT] aaaaaaaa \u2026 [9 bytes cut]"}},
    {"InvalidCutPartIsCut",
     kOut,
     "123456789\xFF\nnext\n",
     {"[OUT] 12345678 \u2026 [2 bytes cut]", "[OUT] next"}},
    {"TruncatedAtTheEndIsCut",
     kErr,
     "123456789\xE2\x82\nnext",
     {"[LOG] 12345678 \u2026 [3 bytes cut]", "[LOG] next"}},
    // Each mark takes three of the eight bytes: two fit, then "34".
    {"InvalidKeptPartReplacedWithinTheLimit",
     kOut,
     "\xC0\xAF"
     "3456789abc\nnext\n",
     {"[OUT] \xEF\xBF\xBD\xEF\xBF\xBD"
      "34 \u2026 [8 bytes cut]",
      "[OUT] next"}},
    {"MarkThatDoesNotFitIsCut",
     kErr,
     "1234567\xFF"
     "error\n",
     {"[ERR] 1234567 \u2026 [6 bytes cut]"}},
};

// The limit of 8 applies to the text as delivered, without prefix or marker, while the marker
// counts input bytes. In MarkThatDoesNotFitIsCut the mark would need bytes 8 to 10, so it is
// dropped whole and 1 + 5 = 6 bytes are cut. The class still comes from the whole line, hence
// [ERR] although the word error is not shown.
TEST(LogLineSplitter, LongLinesCutInAwkwardChunks) {
  for (const SplitCase& c : kCutCases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{5}, size_t{0}}) {
      EXPECT_EQ(split(c.stream, c.bytes, chunk, 8), c.expected) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(LogLineSplitter, EndlessLineIsCutWhenItEnds) {
  LogLineSplitter splitter(kErr);
  Lines out;
  const std::string block(1 << 20, 'z');
  for (int i = 0; i < 64; ++i) splitter.feed(block, out);  // 64 MiB, no LF yet
  EXPECT_TRUE(out.empty());
  // Bytes beyond the limit count as held too, until the line ends and they become cut.
  EXPECT_EQ(splitter.held_bytes(), 64u << 20);
  splitter.feed("error\n", out);
  ASSERT_EQ(out.size(), 1u);
  // The word that decides the class lies beyond the cut. The count is 67,108,864 + 5 - 49,152 =
  // 67,059,717; the LF is not part of it.
  EXPECT_EQ(out[0], "[ERR] " + std::string(LogLineSplitter::kMaxLineBytes, 'z') + " \u2026 [" +
                        std::to_string((64u << 20) + 5 - LogLineSplitter::kMaxLineBytes) +
                        " bytes cut]");
}

// Every byte fed is delivered, a line end, cut or still held, and
// no log line holds an LF; checked after every piece of a mixed stream.
TEST(LogLineSplitter, CountsAccountForEveryByte) {
  // Some pieces change meaning with what follows: a CR may meet an LF, and a lone E2 leaves a
  // sequence open until the next byte.
  const std::string_view pieces[] = {
      "a", "b", "ERROR", "\n", "\r", "\r\n", "\xE2\x82\xAC", "\xE2", "\xFF", "error", "0123456789"};
  for (OutputStream stream : {kOut, kErr}) {
    // The fixed seed gives both streams the same input on every run, so a failure can be repeated.
    std::mt19937 random(7);
    LogLineSplitter splitter(stream, 12);
    Lines out;
    std::uint64_t fed = 0;
    const auto accounted = [&] {
      const auto& c = splitter.counts();
      return c.delivered + c.line_ends + c.cut + splitter.held_bytes();
    };
    for (int i = 0; i < 20'000; ++i) {
      std::string chunk;
      for (int n = static_cast<int>(random() % 8); n >= 0; --n)
        chunk += pieces[random() % std::size(pieces)];
      splitter.feed(chunk, out);
      fed += chunk.size();
      ASSERT_EQ(accounted(), fed) << "after piece " << i;
    }
    splitter.finish(out);
    EXPECT_EQ(splitter.held_bytes(), 0u);
    EXPECT_EQ(accounted(), fed);
    // Without a cut and a replacement in the run, the sums would prove nothing about either.
    EXPECT_GT(splitter.counts().cut, 0u);
    EXPECT_GT(splitter.counts().replacements, 0u);
    std::uint64_t text = 0;
    for (const std::string& line : out) {
      ASSERT_EQ(line.find('\n'), std::string::npos);
      const size_t marker = line.find(" \u2026 [");
      // Leaves out the six-byte prefix and the marker. No piece contains the marker's characters,
      // so a match is the splitter's own.
      text += (marker == std::string::npos ? line.size() : marker) - 6;
    }
    const auto& c = splitter.counts();
    // Each mark is three bytes in the text for the ill-formed bytes it replaced.
    EXPECT_EQ(text, c.delivered - c.ill_formed + 3 * c.replacements);
  }
}

}  // namespace
}  // namespace tarno
