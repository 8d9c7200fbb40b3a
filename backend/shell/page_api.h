#pragma once

#include <string_view>

namespace tarno {

// The names through which the shell and the page API script (ui/page-api/,
// compiled in as page_api_script()) reach each other; the script's own
// constants must say the same, which its tests check.

// Name of the script message handler the page posts calls to.
inline constexpr const char* kMessageHandlerName = "tarno";
// Global function through which queued events reach the page.
inline constexpr std::string_view kDeliverFunction = "__tarnoDeliver";

}  // namespace tarno
