/*
 * Saves the log in two steps, choosing a path and then writing to it, which save_log joins; an
 * empty optional stands for a cancelled dialog throughout.
 */
#include "commands/save_log.h"

#include "files/replace_file.h"

namespace tarno {

Result<std::optional<std::string>> choose_log_path(SavePathChooser* chooser) {
  if (!chooser) return Error{"Saving is not available in this window"};
  return chooser->choose_save_path(kSuggestedLogName);
}

Result<std::optional<std::string>> write_log(const std::string& path, const std::string& text) {
  // Never read: the user may have chosen a file they may only write.
  const WholeFileWrite how{.new_file_mode = 0666, .read_old = false, .make_through_link = false};
  if (const Result<void> saved = write_whole_file(path, text, how); !saved) {
    return Error{"Cannot write " + path + ": " + saved.error()};
  }
  return std::optional<std::string>(path);
}

Result<std::optional<std::string>> save_log(const std::string& text, SavePathChooser* chooser) {
  auto path = choose_log_path(chooser);
  // An error and a cancelled dialog both end here, passed on unchanged before anything is written.
  if (!path || !path.value()) return path;
  return write_log(*path.value(), text);
}

}  // namespace tarno
