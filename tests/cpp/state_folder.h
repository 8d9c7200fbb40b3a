#pragma once

// Where tests that give up root keep the rewrite journal.

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "test_fixtures.h"

namespace tarno::testing {

// A state folder (where rewrites in place keep their journal) for a child
// that gives up root: made in `parent`, which that user must be able to
// search, and given to that user. The child sets XDG_STATE_HOME to it.
inline std::string state_folder_for_dropped_root(const std::filesystem::path& parent) {
  const std::filesystem::path state = parent / "state";
  std::filesystem::create_directory(state);
  if (::geteuid() == 0 && ::chown(state.c_str(), kNobody, kNobody) != 0) {
    throw std::runtime_error("chown failed");
  }
  return state.string();
}

}  // namespace tarno::testing
