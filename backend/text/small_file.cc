/*
 * Reads a file in chunks until its end or the cap, then trims the excess.
 */
#include "text/small_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace tarno {

std::optional<std::string> read_small_file(const std::string& path, size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() < max_bytes) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A failure midway discards what was already read.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // The last chunk can overshoot: with a cap of 5000, two full reads give 8192 bytes, cut here to
  // 5000.
  if (text.size() > max_bytes) text.resize(max_bytes);
  return text;
}

}  // namespace tarno
