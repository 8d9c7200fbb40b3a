#pragma once

#include <webkit2/webkit2.h>

#include <span>

#include "assets/asset_table.h"

namespace tarno {

// Serves the compiled-in page under the application's private scheme, and
// marks that scheme secure (so the page is a secure context) and CORS-enabled
// (so module scripts with `crossorigin` load).
// `assets` must outlive the context.
void register_asset_scheme(WebKitWebContext* context,
                           const std::span<const CompressedAsset>& assets);

}  // namespace tarno
