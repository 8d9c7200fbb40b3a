#pragma once

#include <filesystem>
#include <optional>

namespace tarno {

// Where the status icon's pictures are, for the program at `program_path`
// ("PREFIX/bin/tarno-gui"): "tray-icons" beside it (a build tree), else the
// installed "PREFIX/share/tarno-gui/tray-icons". The first that holds both
// pictures wins; none when neither does.
std::optional<std::filesystem::path> find_tray_icon_dir(const std::filesystem::path& program_path);

}  // namespace tarno
