#pragma once

#include <string.h>

#include <string>
#include <vector>

namespace tarno {

// Overwrites a secret's bytes (all the buffer holds, not just its length)
// before the string lets go of them, so that freed memory does not keep it.
inline void wipe_secret(std::string& secret) {
  secret.resize(secret.capacity());
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// The same for every string of a list (a command line holding a secret),
// which is left empty.
inline void wipe_secrets(std::vector<std::string>& secrets) {
  for (std::string& secret : secrets) wipe_secret(secret);
  secrets.clear();
}

}  // namespace tarno
