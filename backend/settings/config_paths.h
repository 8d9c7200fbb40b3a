#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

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

// "<config home>/autostart/<application id>.desktop"
std::filesystem::path autostart_file_path(const std::filesystem::path& config_home,
                                          std::string_view application_id);

}  // namespace tarno
