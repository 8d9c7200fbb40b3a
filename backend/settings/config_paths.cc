/*
 * Builds the paths of the settings and autostart files from environment values and an application
 * id. It only composes paths and never looks at the disk.
 */
#include "settings/config_paths.h"

#include <string>

namespace tarno {

std::filesystem::path config_home(const EnvLookup& env) {
  // A relative value is invalid and must be ignored.
  const char* xdg = env("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = env("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config";
  // Joining a file name onto this empty path gives a relative one, so a caller has to check for
  // empty first.
  return {};
}

std::filesystem::path settings_file_path(const std::filesystem::path& config_home,
                                         std::string_view application_id) {
  return config_home / std::string(application_id) / "settings.json";
}

std::vector<std::filesystem::path> system_autostart_files(const EnvLookup& env,
                                                          std::string_view application_id) {
  const char* dirs = env("XDG_CONFIG_DIRS");
  std::string_view list = dirs && dirs[0] ? dirs : "/etc/xdg";
  std::vector<std::filesystem::path> files;
  while (!list.empty()) {
    const size_t colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    // A part with no colon after it is the last and empties the list, which ends the loop:
    // "/a:b:/c" yields files under /a and /c, in that order, with b dropped.
    list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
    // Relative entries are invalid and ignored.
    if (!dir.empty() && dir.front() == '/')
      files.push_back(autostart_file_path(dir, application_id));
  }
  return files;
}

std::filesystem::path autostart_file_path(const std::filesystem::path& config_home,
                                          std::string_view application_id) {
  return config_home / "autostart" / (std::string(application_id) + ".desktop");
}

}  // namespace tarno
