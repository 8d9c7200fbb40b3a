#pragma once

#include <string.h>

#include <string>
#include <utility>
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

// Strings holding a secret (a command line with the auth key), wiped when
// their last holder lets go: for handing them to callbacks and other threads
// without leaving copies behind in freed memory.
class WipedStrings {
 public:
  explicit WipedStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {}
  WipedStrings(const WipedStrings&) = delete;
  WipedStrings& operator=(const WipedStrings&) = delete;
  ~WipedStrings() { wipe_secrets(strings_); }
  const std::vector<std::string>& get() const { return strings_; }

 private:
  std::vector<std::string> strings_;
};

}  // namespace tarno
