#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarno {

// Where the core program is looked for. The default reads the process
// environment and the two development builds compiled in; tests substitute both.
struct LocatorSources {
  // Value of an environment variable, or nullopt when it is unset.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // Development builds in order of preference on a tie: the later one wins.
  std::vector<std::string> candidates;
};

// The process environment and {debug build, release build}.
LocatorSources default_locator_sources();

// The program to run as the core: TARNO_BIN when set and valid UTF-8 (even
// empty), else the most recently modified development build present, else the
// bare name "tarno" for a PATH lookup. Never fails; caches nothing; any thread.
std::string tarno_bin();
std::string tarno_bin(const LocatorSources& sources);

}  // namespace tarno
