#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarno {

// Where the core program is looked for. The default reads the process
// environment and the development builds compiled in; tests substitute all.
struct LocatorSources {
  // Value of an environment variable, or nullopt when it is unset.
  std::function<std::optional<std::string>(std::string_view name)> env;
  // Development builds in order of preference on a tie: the later one wins.
  std::vector<std::string> candidates;
  // Told, in one line, why a development build that is there was skipped.
  std::function<void(const std::string& line)> warn;
};

// {debug build, release build} of the development tree the program was built
// with, or none.
std::vector<std::string> development_builds();

// The process environment, {debug build, release build} of the development
// tree when the program was built with one (none otherwise), and standard
// error.
LocatorSources default_locator_sources();

// The program to run as the core: TARNO_BIN when set and valid UTF-8 (even
// empty), else the most recently modified development build present that
// only the user or root can change (itself, every folder above it and every
// link on the way; for a script, its interpreter too; for an ELF program,
// its loader, library folders and libraries: program_trust.h), else the
// bare name "tarno" for a PATH lookup. A build that is present but could be
// changed by another account is skipped with one line to `warn`. Never
// fails; caches nothing; any thread, best not under a lock (it reads files
// and may walk the account databases).
std::string tarno_bin();
std::string tarno_bin(const LocatorSources& sources);

}  // namespace tarno
