#pragma once

#include <span>
#include <string>

#include "app/identity.h"
#include "assets/asset_table.h"

namespace tarno {

// The program's fixed configuration, built once at start-up and handed to the
// shell: identity, window settings, page assets and the default icon.
struct AppContext {
  std::string product_name;
  std::string application_id;
  std::string window_label;
  std::string window_title;
  int window_width = 0;
  int window_height = 0;
  std::string start_url;
  std::span<const CompressedAsset> assets;
  const IconPixels* icon = nullptr;
};

// Builds the context. Throws std::runtime_error when the compiled-in page is
// unusable (its document is missing or does not decompress).
AppContext build_app_context();

}  // namespace tarno
