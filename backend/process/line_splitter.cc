#include "process/line_splitter.h"

#include <cstring>

#include "text/utf8.h"

namespace tarno {

std::string format_log_line(OutputStream stream, std::string_view line) {
  std::string_view prefix = "[OUT] ";
  if (stream == OutputStream::kStderr) {
    const bool is_error = line.find("ERROR") != std::string_view::npos ||
                          line.find("error") != std::string_view::npos;
    prefix = is_error ? "[ERR] " : "[LOG] ";
  }
  std::string out;
  out.reserve(prefix.size() + line.size());
  out.append(prefix).append(line);
  return out;
}

void LogLineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
  while (!bytes.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    if (lf == nullptr) {
      pending_.append(bytes);
      return;
    }
    const size_t end = static_cast<const char*>(lf) - bytes.data() + 1;
    if (pending_.empty()) {
      // The common case: the whole line lies in this chunk; no copy.
      complete(bytes.substr(0, end), out);
    } else {
      pending_.append(bytes.substr(0, end));
      complete(pending_, out);
      reset_pending();
    }
    bytes.remove_prefix(end);
  }
}

void LogLineSplitter::finish(std::vector<std::string>& out) {
  if (pending_.empty()) return;
  complete(pending_, out);
  reset_pending();
}

void LogLineSplitter::reset_pending() {
  // One huge line should not pin its buffer for the rest of the core's life.
  constexpr size_t kKeepCapacity = 64 * 1024;
  if (pending_.capacity() > kKeepCapacity) {
    pending_ = std::string();
  } else {
    pending_.clear();
  }
}

void LogLineSplitter::complete(std::string_view line, std::vector<std::string>& out) {
  if (!is_valid_utf8(line)) return;
  // A CR is a line end only right before the LF; a last line without LF keeps it.
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  out.push_back(format_log_line(stream_, line));
}

}  // namespace tarno
