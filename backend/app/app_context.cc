#include "app/app_context.h"

#include <stdexcept>

#include "assets/asset_lookup.h"

namespace tarno {

AppContext build_app_context() {
  AppContext context;
  context.product_name = kShownName;
  context.application_id = kApplicationId;
  context.window_label = kWindowLabel;
  context.window_title = kWindowTitle;
  context.window_width = kWindowWidth;
  context.window_height = kWindowHeight;
  context.start_url = kStartUrl;
  context.assets = compressed_assets();
  context.icon = &kDefaultIcon;
  // A program whose page cannot be served must not open an empty window.
  const auto document = serve_asset(context.assets, "/index.html");
  if (!document || document->content_type != "text/html")
    throw std::runtime_error("the compiled-in page has no usable document");
  return context;
}

}  // namespace tarno
