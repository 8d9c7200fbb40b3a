#pragma once

#include <vector>

#include "bridge/arg_decoder.h"
#include "bridge/call.h"

namespace tarno {

// A call from the page may carry a secret (the client's auth key, a server's
// key): what the bridge made of it is wiped once the command has it, so that
// freed memory does not keep it. Names of members are no secret and stay.
void wipe_strings(nlohmann::json& value);
void wipe_strings(CallBody& body);
void wipe_strings(std::vector<ArgValue>& args);

// Wipes `value` when the scope ends, whichever way it ends.
template <typename T>
class WipedAtEnd {
 public:
  explicit WipedAtEnd(T& value) : value_(value) {}
  WipedAtEnd(const WipedAtEnd&) = delete;
  WipedAtEnd& operator=(const WipedAtEnd&) = delete;
  ~WipedAtEnd() { wipe_strings(value_); }

 private:
  T& value_;
};

}  // namespace tarno
