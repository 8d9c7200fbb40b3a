#pragma once

#include <string.h>

#include <string>

namespace tarno {

// Overwrites a secret's bytes (all the buffer holds, not just its length)
// before the string lets go of them, so that freed memory does not keep it.
inline void wipe_secret(std::string& secret) {
  secret.resize(secret.capacity());
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace tarno
