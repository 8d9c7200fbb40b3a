#include "commands/save_log.h"

#include "keys/replace_file.h"

namespace tarno {

Result<std::optional<std::string>> choose_log_path(SavePathChooser* chooser) {
  if (!chooser) return Error{"Saving is not available in this window"};
  return chooser->choose_save_path(kSuggestedLogName);
}

Result<std::optional<std::string>> write_log(const std::string& path, const std::string& text) {
  if (const Result<void> saved = save_whole_file(path, text); !saved) {
    return Error{"Cannot write " + path + ": " + saved.error()};
  }
  return std::optional<std::string>(path);
}

Result<std::optional<std::string>> save_log(const std::string& text, SavePathChooser* chooser) {
  auto path = choose_log_path(chooser);
  if (!path || !path.value()) return path;
  return write_log(*path.value(), text);
}

}  // namespace tarno
