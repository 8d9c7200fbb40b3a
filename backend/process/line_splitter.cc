#include "process/line_splitter.h"

#include <algorithm>
#include <cstring>

namespace tarno {
namespace {

// Closes a cut line: " … [N bytes cut]".
constexpr std::string_view kCutMarkerOpen = " \u2026 [";
constexpr std::string_view kCutMarkerOne = " byte cut]";
constexpr std::string_view kCutMarkerMany = " bytes cut]";

// Long enough to hold the longer word, so a word across two pieces is seen.
constexpr size_t kTailBytes = 4;

bool has_error_word(std::string_view s) {
  return s.find("ERROR") != std::string_view::npos || s.find("error") != std::string_view::npos;
}

// Length of the longest prefix of `text` that holds at most `limit` bytes
// and ends on a character boundary; `text` is longer than `limit`.
size_t cut_point(std::string_view text, size_t limit) {
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

std::string tagged_log_line(LogTag tag, std::string_view text) {
  const std::string_view prefix = tag == LogTag::kOut   ? "[OUT] "
                                  : tag == LogTag::kErr ? "[ERR] "
                                                        : "[LOG] ";
  std::string out;
  out.reserve(prefix.size() + text.size());
  out.append(prefix).append(text);
  return out;
}

LogTag classify_line(OutputStream stream, std::string_view line) {
  if (stream == OutputStream::kStdout) return LogTag::kOut;
  return has_error_word(line) ? LogTag::kErr : LogTag::kLog;
}

std::string format_log_line(OutputStream stream, std::string_view line) {
  return tagged_log_line(classify_line(stream, line), line);
}

void LogLineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
  while (!bytes.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    const size_t length =
        lf ? static_cast<size_t>(static_cast<const char*>(lf) - bytes.data()) : bytes.size();
    const std::string_view piece = bytes.substr(0, length);
    if (lf && pending_.empty() && !cutting_) {
      // The common case: the whole line lies in this chunk; no copy.
      complete(piece, true, out);
    } else {
      hold(piece);
      if (lf) end_line(true, out);
    }
    bytes.remove_prefix(lf ? length + 1 : length);
  }
}

void LogLineSplitter::finish(std::vector<std::string>& out) {
  if (pending_.empty() && !cutting_) return;
  end_line(false, out);
}

void LogLineSplitter::hold(std::string_view piece) {
  if (!cutting_) {
    // Two bytes over the limit settle it: the text is too long even if the
    // last byte held is a CR that the LF will strip.
    const size_t room = max_line_bytes_ + 2 - pending_.size();
    const size_t take = std::min(room, piece.size());
    pending_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (pending_.size() < max_line_bytes_ + 2) return;
    start_cutting();
  }
  discard(piece);
}

void LogLineSplitter::start_cutting() {
  cutting_ = true;
  error_word_ = has_error_word(pending_);
  tail_.assign(pending_, pending_.size() - std::min(kTailBytes, pending_.size()));
  const size_t keep = cut_point(pending_, max_line_bytes_);
  discarded_ = pending_.size() - keep;
  pending_.resize(keep);
}

void LogLineSplitter::discard(std::string_view piece) {
  if (piece.empty()) return;
  discarded_ += piece.size();
  if (stream_ == OutputStream::kStderr && !error_word_) {
    std::string joint = tail_;
    joint.append(piece.substr(0, kTailBytes));
    error_word_ = has_error_word(joint) || has_error_word(piece);
  }
  if (piece.size() >= kTailBytes) {
    tail_.assign(piece.substr(piece.size() - kTailBytes));
  } else {
    tail_.append(piece);
    if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
  }
}

void LogLineSplitter::end_line(bool had_lf, std::vector<std::string>& out) {
  if (!cutting_) {
    complete(pending_, had_lf, out);
  } else {
    // The last byte was discarded, so a CR before the LF is among them.
    const bool cr = had_lf && tail_.back() == '\r';
    counts_.line_ends += (had_lf ? 1 : 0) + (cr ? 1 : 0);
    const LogTag tag = stream_ == OutputStream::kStdout ? LogTag::kOut
                       : error_word_                    ? LogTag::kErr
                                                        : LogTag::kLog;
    emit(pending_, tag, discarded_ - (cr ? 1 : 0), out);
  }
  pending_.clear();
  cutting_ = false;
  discarded_ = 0;
  error_word_ = false;
  tail_.clear();
}

void LogLineSplitter::complete(std::string_view line, bool had_lf, std::vector<std::string>& out) {
  // A CR is a line end only right before the LF; a last line without LF keeps it.
  const bool cr = had_lf && !line.empty() && line.back() == '\r';
  if (cr) line.remove_suffix(1);
  counts_.line_ends += (had_lf ? 1 : 0) + (cr ? 1 : 0);
  emit(line, classify_line(stream_, line), 0, out);
}

void LogLineSplitter::emit(std::string_view text, LogTag tag, std::uint64_t cut_before,
                           std::vector<std::string>& out) {
  std::uint64_t cut = cut_before;
  std::string line;
  if (is_valid_utf8(text)) {
    const size_t keep =
        text.size() <= max_line_bytes_ ? text.size() : cut_point(text, max_line_bytes_);
    counts_.delivered += keep;
    cut += text.size() - keep;
    line = tagged_log_line(tag, text.substr(0, keep));
  } else {
    const LossyPrefix shown = decode_utf8_lossy_prefix(text, max_line_bytes_);
    counts_.delivered += shown.consumed;
    counts_.ill_formed += shown.ill_formed;
    counts_.replacements += shown.replacements;
    cut += text.size() - shown.consumed;
    line = tagged_log_line(tag, shown.text);
  }
  counts_.cut += cut;
  if (cut > 0) {
    line.append(kCutMarkerOpen)
        .append(std::to_string(cut))
        .append(cut == 1 ? kCutMarkerOne : kCutMarkerMany);
  }
  out.push_back(std::move(line));
}

}  // namespace tarno
