/*
 * Holds the newest lines within two limits, letting the oldest go and counting every line lost.
 */
#include "keeper/kept_lines.h"

#include <utility>

#include "events/event_backlog.h"

namespace tarno {

KeptLines::KeptLines(size_t max_lines, size_t max_bytes)
    : max_lines_(max_lines), max_bytes_(max_bytes) {}

void KeptLines::add(std::string line) {
  if (max_lines_ == 0 || line.size() > max_bytes_) {
    // Never held at all, and everything older would have to go for it.
    dropped_ += lines_.size() + 1;
    lines_.clear();
    bytes_ = 0;
    return;
  }
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  // With a limit of 10 bytes, holding lines of 4 and 5 and adding one of 3 makes 12: the oldest
  // goes and 8 remain. The new line fits on its own, so it stays.
  while (lines_.size() > max_lines_ || bytes_ > max_bytes_) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
    ++dropped_;
  }
}

void KeptLines::add_all(std::vector<std::string>& lines) {
  for (std::string& line : lines) add(std::move(line));
  lines.clear();
}

KeptLines make_keeper_store() {
  return KeptLines(KeptLines::kMaxLines, EventBacklog::kDefaultCapBytes);
}

}  // namespace tarno
