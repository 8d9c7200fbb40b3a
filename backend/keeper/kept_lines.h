#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "base/limits.h"

namespace tarno {

// The latest log lines of a core whose panel has gone, as the next panel will
// show them. Bounded both in lines and in bytes; the oldest lines go first.
// Not thread-safe.
class KeptLines {
 public:
  // What the page keeps of the log.
  static constexpr size_t kMaxLines = limits::kLogLines;

  // `max_bytes` counts the text of the lines held.
  KeptLines(size_t max_lines, size_t max_bytes);

  void add(std::string line);
  void add_all(std::vector<std::string>& lines);

  const std::deque<std::string>& lines() const { return lines_; }
  size_t bytes() const { return bytes_; }
  // Lines that were added but no longer held.
  std::size_t dropped() const { return dropped_; }

 private:
  size_t max_lines_;
  size_t max_bytes_;
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
  std::size_t dropped_ = 0;
};

// The bound the keeper uses: the page's 1000 lines, and no more bytes than
// the window's event backlog would hold for it.
KeptLines make_keeper_store();

}  // namespace tarno
