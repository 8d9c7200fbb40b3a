#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace tarno {

// Where the client's auth key is kept between runs, one per server address,
// as the commands see it. Every call answers through its callback, possibly
// later, on the commands' thread; the key never appears in an error text.
class AuthKeyVault {
 public:
  // Why there is no such place, or nothing when there is one.
  using Availability = std::optional<std::string>;

  virtual ~AuthKeyVault() = default;
  virtual void probe(std::function<void(const Availability&)> done) = 0;
  virtual void store(const std::string& server, const std::string& key,
                     std::function<void(Result<void>)> done) = 0;
  virtual void lookup(const std::string& server,
                      std::function<void(Result<std::optional<std::string>>)> done) = 0;
  virtual void clear_all(std::function<void(Result<void>)> done) = 0;
};

}  // namespace tarno
