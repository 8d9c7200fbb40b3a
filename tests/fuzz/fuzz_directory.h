#pragma once

// A private directory for a fuzz target's files.

#include <stdlib.h>

#include <filesystem>
#include <string>

// A new directory named after `name`, in memory (/dev/shm) where there is
// one: the keys commands sync every file they write, which on a disk would
// slow each run down to a crawl.
inline std::string fuzz_directory(const std::string& name) {
  const std::string parent = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = parent + "/" + name + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}
