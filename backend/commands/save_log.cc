#include "commands/save_log.h"

#include "keys/replace_file.h"
#include "text/os_error.h"

namespace tarno {

Result<std::optional<std::string>> save_log(const std::string& text, SavePathChooser* chooser) {
  if (!chooser) return Error{"Saving is not available in this window"};
  std::optional<std::string> path = chooser->choose_save_path(kSuggestedLogName);
  if (!path) return std::optional<std::string>();
  if (int err = save_whole_file(*path, text)) {
    return Error{"Cannot write " + *path + ": " + os_error_text(err)};
  }
  return path;
}

}  // namespace tarno
