#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.h"

namespace tarno {

// Which output stream of the core a reader follows; fixes the line prefix.
enum class OutputStream { kStdout, kStderr };

// The tag in front of a log line.
enum class LogTag { kOut, kErr, kLog };

// "[OUT] ", "[ERR] " or "[LOG] " followed by `text`.
std::string tagged_log_line(LogTag tag, std::string_view text);

// Standard output is always [OUT]; a standard-error line is [ERR] when it
// contains "ERROR" or "error" (case-sensitive, anywhere), else [LOG].
LogTag classify_line(OutputStream stream, std::string_view line);

// The tagged log line of one whole output line.
std::string format_log_line(OutputStream stream, std::string_view line);

// Turns a byte stream, fed in chunks of any size, into log lines: split at LF,
// strip the LF and then at most one CR, replace each ill-formed UTF-8 sequence
// with U+FFFD (a line someone reads when things fail is never lost), prefix.
//
// A line whose text is longer than `max_line_bytes` is cut: the log line holds
// its first `max_line_bytes` at most (ending on a whole character) and then a
// marker with the number of bytes cut (bytes as read). The tag still judges
// the whole line. Memory per line stays bounded however long the line is.
//
// Every byte fed ends up in exactly one of the counts() or in held_bytes().
// Pure: no I/O, no threads.
class LogLineSplitter {
 public:
  // What the system journal keeps of a line by default, so a one-line dump or
  // a stack trace arrives whole. The page lays out only the start of a long
  // line until asked for all of it, so the length costs it memory, not time.
  static constexpr size_t kMaxLineBytes = 48 * 1024;

  struct Counts {
    std::uint64_t delivered = 0;  // bytes shown in the log lines (prefix and marker not counted)
    std::uint64_t line_ends = 0;  // LF and the CR stripped before it
    std::uint64_t cut = 0;        // text cut from long lines
    // Of `delivered`, the bytes shown as U+FFFD, and how many marks they became.
    std::uint64_t ill_formed = 0;
    std::uint64_t replacements = 0;
  };

  explicit LogLineSplitter(OutputStream stream, size_t max_line_bytes = kMaxLineBytes)
      : stream_(stream), max_line_bytes_(max_line_bytes) {}

  // Appends to `out` the log line of every line that `bytes` completes.
  void feed(std::string_view bytes, std::vector<std::string>& out);

  // End of stream: appends the log line of a last line that had no LF.
  void finish(std::vector<std::string>& out);

  const Counts& counts() const { return counts_; }
  // Bytes of a line whose LF has not come yet.
  std::uint64_t held_bytes() const { return pending_.size() + discarded_; }

 private:
  void complete(std::string_view line, bool had_lf, std::vector<std::string>& out);
  void hold(std::string_view piece);
  void start_cutting();
  void discard(std::string_view piece);
  void end_line(bool had_lf, std::vector<std::string>& out);
  // Emits the start of `text` that fits, cutting the rest (plus `cut_before`,
  // bytes already set aside).
  void emit(std::string_view text, LogTag tag, std::uint64_t cut_before,
            std::vector<std::string>& out);

  OutputStream stream_;
  size_t max_line_bytes_;
  Counts counts_;

  // The line being collected, up to its LF.
  std::string pending_;  // its bytes; once cutting, only the part kept
  bool cutting_ = false;
  // Only while cutting: what the whole line needs beyond the part kept.
  std::uint64_t discarded_ = 0;  // bytes beyond the part kept
  bool error_word_ = false;      // "ERROR" or "error" seen
  std::string tail_;             // last bytes seen, for a word across two pieces
};

}  // namespace tarno
