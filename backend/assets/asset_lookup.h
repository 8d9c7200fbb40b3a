#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assets/asset_table.h"

namespace tarno {

struct ServedAsset {
  std::string body;          // decompressed bytes
  std::string content_type;  // from the file's extension
};

// Finds the asset for a request path: the exact key, then with ".html", then
// with "/index.html", then the document itself; "" means "/index.html".
// Decompresses it anew on every call. Empty when even the document is missing
// or the stored bytes do not decompress.
std::optional<ServedAsset> serve_asset(std::span<const CompressedAsset> table,
                                       std::string_view path);

// "text/html", "text/css", "text/javascript", ... by the path's extension.
std::string content_type_for(std::string_view path);

}  // namespace tarno
