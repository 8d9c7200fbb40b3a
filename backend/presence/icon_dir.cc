/*
 * Finds the status icon's pictures by testing two candidate directories in a fixed order. A file
 * system error counts as a missing picture rather than being reported.
 */
#include "presence/icon_dir.h"

#include <string>
#include <system_error>

#include "app/identity.h"
#include "presence/status_view.h"

namespace tarno {
namespace {

bool holds_both_pictures(const std::filesystem::path& dir) {
  std::error_code ignored;
  for (const std::string_view name : {kConnectedIconName, kDisconnectedIconName}) {
    if (!std::filesystem::is_regular_file(dir / (std::string(name) + ".png"), ignored))
      return false;
  }
  return true;
}

}  // namespace

// Works on the path text alone: "/opt/x/bin/prog" gives "/opt/x/bin/tray-icons", then a directory
// under "/opt/x/share". A bare file name gives paths relative to the working directory.
std::optional<std::filesystem::path> find_tray_icon_dir(const std::filesystem::path& program_path) {
  const std::filesystem::path beside = program_path.parent_path();
  const std::filesystem::path prefix = beside.parent_path();
  for (const std::filesystem::path& dir :
       {beside / "tray-icons", prefix / "share" / kProgramName / "tray-icons"}) {
    if (holds_both_pictures(dir)) return dir;
  }
  return std::nullopt;
}

}  // namespace tarno
