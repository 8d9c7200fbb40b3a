#pragma once

#include <string_view>

namespace tarno {

// Name of the script message handler the page posts calls to.
inline constexpr const char* kMessageHandlerName = "tarno";
// Global function through which queued events reach the page.
inline constexpr std::string_view kDeliverFunction = "__tarnoDeliver";

// The page-side API, injected before any page script: a frozen global
// `window.bridge` with `invoke(command, args)` and `listen(event, handler)`.
std::string_view page_api_script();

}  // namespace tarno
