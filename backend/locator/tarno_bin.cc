#include "locator/tarno_bin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "locator/owned_path.h"
#include "locator/program_trust.h"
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

// statx, unlike stat, can say that a file system keeps no modification time:
// such a candidate counts as modified at the epoch, as does one whose status
// cannot be read now that it is open.
ModTime modification_time(int fd) {
  struct statx st {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MTIME, &st) != 0) return {};
  if ((st.stx_mask & STATX_MTIME) == 0) return {};
  return {st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
}

}  // namespace

std::vector<std::string> development_builds() {
#ifdef TARNO_DEBUG_BIN
  return {TARNO_DEBUG_BIN, TARNO_RELEASE_BIN};
#else
  return {};
#endif
}

LocatorSources default_locator_sources() {
  return {
      [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      development_builds(),
      [](const std::string& line) { std::fprintf(stderr, "tarno-gui: %s\n", line.c_str()); },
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
    // Another account able to swap the file or a folder above it would run
    // its own program with the user's auth key.
    const OwnedPath found = walk_owned_path(candidate, ::geteuid());
    if (!found.file.valid()) continue;
    // A script hands its arguments, the auth key among them, to its
    // interpreter, and an ELF program runs its loader and libraries: they
    // must pass the same test.
    const std::optional<std::string> distrust =
        found.distrust ? found.distrust : program_distrust(found, ::geteuid());
    if (distrust) {
      if (sources.warn)
        sources.warn("skipped the development build " + candidate + ": " + *distrust);
      continue;
    }
    const ModTime time = modification_time(found.file.get());
    // >=: on a tie the later candidate (the release build) wins.
    if (chosen == nullptr || time >= newest) {
      chosen = &candidate;
      newest = time;
    }
  }
  return chosen ? *chosen : std::string(kFallbackName);
}

}  // namespace tarno
