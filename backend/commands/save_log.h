#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "commands/save_path_chooser.h"

namespace tarno {

// The name the save dialog offers first.
inline constexpr std::string_view kSuggestedLogName = "tarno.log";

// `save_log`: asks the user for a path and writes `text` there as the whole
// file (see write_whole_file). The page names no path itself, so it can write
// only where the user chose. Returns the path written, or nothing when the
// user cancelled (which is no error); a failed write is "Cannot write " +
// path + ": " + the system error text. An existing file is replaced whatever
// its size, and never opened for reading: by rename where that keeps what
// the file is, else in place (another link, a file mounted over another)
// after the new text was saved in the rewrite journal, so a save cut short
// is completed at the next start (or save of that file).
Result<std::optional<std::string>> save_log(const std::string& text, SavePathChooser* chooser);

// Its two halves, for a caller that writes on another thread than the one
// showing the dialog: the path the user chose (nothing: cancelled), and the
// writing, which answers with that path.
Result<std::optional<std::string>> choose_log_path(SavePathChooser* chooser);
Result<std::optional<std::string>> write_log(const std::string& path, const std::string& text);

}  // namespace tarno
