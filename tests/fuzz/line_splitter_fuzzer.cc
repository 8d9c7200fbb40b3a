// The core's output line splitter over arbitrary bytes, fed in arbitrary
// chunks, with a small line limit so that long lines are cut often. Its output
// is compared with the rules written out plainly (the model below), which also
// accounts for every input byte: each one is in an emitted line, cut from a
// long line, in a line end, or in a dropped line. A change of the splitter's
// rules is a change of `model` alone.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "process/line_splitter.h"
#include "text/utf8.h"

namespace {

using tarno::LogLineSplitter;
using tarno::OutputStream;

struct Expected {
  std::vector<std::string> lines;  // with their prefixes, as emitted
  size_t content_bytes = 0;        // of the emitted lines, prefixes and markers left out
  size_t cut_bytes = 0;            // cut from long lines
  size_t line_end_bytes = 0;       // LF and CR LF taken off emitted lines
  size_t dropped_bytes = 0;        // of lines not emitted, line ends included
};

// The longest prefix of the valid `line` of at most `limit` bytes that ends on
// a whole character.
size_t kept_bytes(std::string_view line, size_t limit) {
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
  return n;
}

Expected model(OutputStream stream, std::string_view input, size_t limit) {
  Expected e;
  while (!input.empty()) {
    const size_t lf = input.find('\n');
    const size_t whole = lf == std::string_view::npos ? input.size() : lf + 1;
    std::string_view line = input.substr(0, whole);
    input.remove_prefix(whole);
    if (!tarno::is_valid_utf8(line)) {
      e.dropped_bytes += whole;
      continue;
    }
    if (line.ends_with('\n')) line.remove_suffix(line.ends_with("\r\n") ? 2 : 1);
    e.line_end_bytes += whole - line.size();
    if (line.size() <= limit) {
      e.content_bytes += line.size();
      e.lines.push_back(tarno::format_log_line(stream, line));
      continue;
    }
    // The tag still judges the whole line.
    const size_t keep = kept_bytes(line, limit);
    const size_t cut = line.size() - keep;
    e.content_bytes += keep;
    e.cut_bytes += cut;
    e.lines.push_back(
        tarno::tagged_log_line(tarno::classify_line(stream, line), line.substr(0, keep)) +
        " \u2026 [" + std::to_string(cut) + (cut == 1 ? " byte cut]" : " bytes cut]"));
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const OutputStream stream = fdp.ConsumeBool() ? OutputStream::kStdout : OutputStream::kStderr;
  const size_t limit = fdp.ConsumeIntegralInRange<size_t>(1, 64);
  std::minstd_rand chunk_sizes(fdp.ConsumeIntegral<uint32_t>());
  const std::string input = fdp.ConsumeRemainingBytesAsString();

  LogLineSplitter splitter(stream, limit);
  std::vector<std::string> lines;
  for (size_t at = 0; at < input.size();) {
    // Mostly small pieces, empty ones included, now and then a large one.
    const size_t roll = chunk_sizes() % 64;
    const size_t chunk = roll < 60 ? roll : chunk_sizes() % 70'000;
    splitter.feed(std::string_view(input).substr(at, chunk), lines);
    at += chunk;
  }
  splitter.finish(lines);

  for (const std::string& line : lines) {
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(tarno::is_valid_utf8(line));
  }
  const LogLineSplitter::Counts& counts = splitter.counts();
  // Every byte is shown (an ill-formed one as U+FFFD), cut, or a line end.
  FUZZ_CHECK(counts.delivered + counts.cut + counts.line_ends == input.size());
  FUZZ_CHECK(counts.ill_formed <= counts.delivered);
  FUZZ_CHECK((counts.ill_formed == 0) == (counts.replacements == 0));
  if (tarno::is_valid_utf8(input)) {
    // Text that is all UTF-8 follows the plain rules of the model exactly.
    const Expected expected = model(stream, input, limit);
    FUZZ_CHECK(expected.dropped_bytes == 0);
    FUZZ_CHECK(lines == expected.lines);
    FUZZ_CHECK(counts.delivered == expected.content_bytes);
    FUZZ_CHECK(counts.cut == expected.cut_bytes);
    FUZZ_CHECK(counts.line_ends == expected.line_end_bytes);
    FUZZ_CHECK(counts.ill_formed == 0);
  }
  FUZZ_CHECK(splitter.held_bytes() == 0);
  return 0;
}
