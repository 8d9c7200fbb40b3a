/*
 * Cuts a byte stream at its last LF: whole lines go to the splitter, the rest waits in tail_ for
 * its end.
 */
#include "keeper/kept_stream.h"

namespace tarno {

void KeptStream::feed(std::string_view bytes, std::vector<std::string>& out) {
  if (splitter_mid_line_) {
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      splitter_.feed(bytes, out);
      return;
    }
    splitter_.feed(bytes.substr(0, lf + 1), out);
    splitter_mid_line_ = false;
    bytes.remove_prefix(lf + 1);
  }
  // With "ab" held, the chunk "c\nde" gives the splitter "ab" and then "c\n", and "de" becomes the
  // new tail.
  const size_t lf = bytes.rfind('\n');
  if (lf != std::string_view::npos) {
    // The held bytes and this chunk up to its last LF are whole lines.
    if (!tail_.empty()) {
      splitter_.feed(tail_, out);
      tail_.clear();
    }
    splitter_.feed(bytes.substr(0, lf + 1), out);
    bytes.remove_prefix(lf + 1);
  }
  tail_.append(bytes);
  // Once the splitter has the start of a line, the remainder must follow it there, so the tail
  // stays empty until the LF.
  if (tail_.size() > kMaxTailBytes) {
    splitter_.feed(tail_, out);
    tail_.clear();
    splitter_mid_line_ = true;
  }
}

void KeptStream::finish(std::vector<std::string>& out) {
  splitter_.feed(tail_, out);
  tail_.clear();
  splitter_.finish(out);
}

}  // namespace tarno
