#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace tarno {

// Looks an environment variable up; null when it is unset. Injected so tests
// need not change the process's environment.
using EnvLookup = std::function<const char*(const char*)>;

// The user's configuration directory: $XDG_CONFIG_HOME when it is an absolute
// path, else $HOME/.config. Empty when neither can be found.
std::filesystem::path config_home(const EnvLookup& env);

// "<config home>/<application id>/settings.json"
std::filesystem::path settings_file_path(const std::filesystem::path& config_home,
                                         std::string_view application_id);

// The system-wide autostart entries of the same name, most important first:
// "<dir>/autostart/<application id>.desktop" for each absolute directory of
// $XDG_CONFIG_DIRS, or of "/etc/xdg" when it is unset or empty.
std::vector<std::filesystem::path> system_autostart_files(const EnvLookup& env,
                                                          std::string_view application_id);

// "<config home>/autostart/<application id>.desktop"
std::filesystem::path autostart_file_path(const std::filesystem::path& config_home,
                                          std::string_view application_id);

}  // namespace tarno
