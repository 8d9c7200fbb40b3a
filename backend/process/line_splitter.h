#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarno {

// Which output stream of the core a reader follows; fixes the line prefix.
enum class OutputStream { kStdout, kStderr };

// "[OUT] ", "[ERR] " or "[LOG] " followed by `line`. Standard-error lines that
// contain "ERROR" or "error" (case-sensitive, anywhere) are errors; standard
// output is never classified.
std::string format_log_line(OutputStream stream, std::string_view line);

// Turns a byte stream, fed in chunks of any size, into log lines: split at LF
// (no length limit), strip the LF and then at most one CR, drop lines that are
// not strict UTF-8, prefix the rest. Pure: no I/O, no threads.
class LogLineSplitter {
 public:
  explicit LogLineSplitter(OutputStream stream) : stream_(stream) {}

  // Appends to `out` the log line of every line that `bytes` completes.
  void feed(std::string_view bytes, std::vector<std::string>& out);

  // End of stream: appends the log line of a last line that had no LF.
  void finish(std::vector<std::string>& out);

 private:
  void complete(std::string_view line, std::vector<std::string>& out);
  void reset_pending();

  OutputStream stream_;
  std::string pending_;  // bytes of a line whose LF has not arrived yet
};

}  // namespace tarno
