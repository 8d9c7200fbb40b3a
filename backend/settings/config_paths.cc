#include "settings/config_paths.h"

#include <string>

namespace tarno {

std::filesystem::path config_home(const EnvLookup& env) {
  // A relative value is invalid and must be ignored.
  const char* xdg = env("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = env("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config";
  return {};
}

std::filesystem::path settings_file_path(const std::filesystem::path& config_home,
                                         std::string_view application_id) {
  return config_home / std::string(application_id) / "settings.json";
}

std::filesystem::path autostart_file_path(const std::filesystem::path& config_home,
                                          std::string_view application_id) {
  return config_home / "autostart" / (std::string(application_id) + ".desktop");
}

}  // namespace tarno
