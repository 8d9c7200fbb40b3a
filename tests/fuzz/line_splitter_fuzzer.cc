// The core's output line splitter over arbitrary bytes, fed in arbitrary
// chunks. Its output is compared with the rules written out plainly (the
// model below), which also accounts for every input byte: each one is in an
// emitted line, in a line end, or in a dropped line. A change of the
// splitter's rules is a change of `model` alone.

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
  size_t content_bytes = 0;        // of the emitted lines, prefixes left out
  size_t line_end_bytes = 0;       // LF and CR LF taken off emitted lines
  size_t dropped_bytes = 0;        // of lines not emitted, line ends included
};

Expected model(OutputStream stream, std::string_view input) {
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
    e.content_bytes += line.size();
    e.lines.push_back(tarno::format_log_line(stream, line));
  }
  return e;
}

size_t prefix_size(const std::string& log_line) { return log_line.find(' ') + 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const OutputStream stream = fdp.ConsumeBool() ? OutputStream::kStdout : OutputStream::kStderr;
  std::minstd_rand chunk_sizes(fdp.ConsumeIntegral<uint32_t>());
  const std::string input = fdp.ConsumeRemainingBytesAsString();

  LogLineSplitter splitter(stream);
  std::vector<std::string> lines;
  for (size_t at = 0; at < input.size();) {
    // Mostly small pieces, empty ones included, now and then a large one.
    const size_t roll = chunk_sizes() % 64;
    const size_t chunk = roll < 60 ? roll : chunk_sizes() % 70'000;
    splitter.feed(std::string_view(input).substr(at, chunk), lines);
    at += chunk;
  }
  splitter.finish(lines);

  const Expected expected = model(stream, input);
  FUZZ_CHECK(expected.content_bytes + expected.line_end_bytes + expected.dropped_bytes ==
             input.size());
  size_t content_bytes = 0;
  for (const std::string& line : lines) {
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(tarno::is_valid_utf8(line));
    content_bytes += line.size() - prefix_size(line);
  }
  FUZZ_CHECK(content_bytes == expected.content_bytes);
  FUZZ_CHECK(lines == expected.lines);
  return 0;
}
