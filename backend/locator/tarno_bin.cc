#include "locator/tarno_bin.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "text/nul_character.h"
#include "text/utf8.h"

namespace tarno {
namespace {

constexpr const char* kEnvName = "TARNO_BIN";
constexpr const char* kFallbackName = "tarno";

struct ModTime {
  long long sec = 0;
  long long nsec = 0;
  auto operator<=>(const ModTime&) const = default;
};

// nullopt when the path is absent (status unreadable, links followed).
// statx, unlike stat, can say that a file system keeps no modification time:
// such a candidate counts as modified at the epoch.
std::optional<ModTime> modification_time(const std::string& path) {
  // The system would look at the path only up to a NUL, at another file.
  if (contains_nul(path)) return std::nullopt;
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME, &st) != 0) return std::nullopt;
  if ((st.stx_mask & STATX_MTIME) == 0) return ModTime{};
  return ModTime{st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
}

}  // namespace

LocatorSources default_locator_sources() {
  return {
      [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      {TARNO_DEBUG_BIN, TARNO_RELEASE_BIN},
  };
}

std::string tarno_bin() { return tarno_bin(default_locator_sources()); }

std::string tarno_bin(const LocatorSources& sources) {
  if (sources.env) {
    std::optional<std::string> value = sources.env(kEnvName);
    if (value && is_valid_utf8(*value)) return *value;
  }
  const std::string* chosen = nullptr;
  ModTime newest;
  for (const std::string& candidate : sources.candidates) {
    const std::optional<ModTime> time = modification_time(candidate);
    if (!time) continue;
    // >=: on a tie the later candidate (the release build) wins.
    if (chosen == nullptr || *time >= newest) {
      chosen = &candidate;
      newest = *time;
    }
  }
  return chosen ? *chosen : std::string(kFallbackName);
}

}  // namespace tarno
