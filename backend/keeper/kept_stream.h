#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "process/line_splitter.h"

namespace tarno {

// One output stream of the core as the keeper reads it: whole lines become
// log lines at once, the bytes of a line not yet ended stay raw, so that the
// next panel's reader can go on with that line where the keeper left it.
// Not thread-safe.
class KeptStream {
 public:
  // An unended line longer than this is split into log lines by the keeper
  // alone; the next panel then sees the rest of it as a line of its own.
  static constexpr size_t kMaxTailBytes = 64 * 1024;

  explicit KeptStream(OutputStream stream) : splitter_(stream) {}

  // Appends to `out` the log line of every line that `bytes` completes.
  void feed(std::string_view bytes, std::vector<std::string>& out);
  // End of stream: the log line of an unended last line.
  void finish(std::vector<std::string>& out);

  // The bytes of the line not yet ended, for the next reader.
  const std::string& tail() const { return tail_; }

 private:
  LogLineSplitter splitter_;
  std::string tail_;
  bool splitter_mid_line_ = false;
};

}  // namespace tarno
