#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarno {

// Asks the user where to save a file (the shell shows a native dialog; tests
// answer directly). Main thread only.
class SavePathChooser {
 public:
  virtual ~SavePathChooser() = default;
  // The path the user chose, or nothing when the user cancelled.
  virtual std::optional<std::string> choose_save_path(std::string_view suggested_name) = 0;
};

}  // namespace tarno
