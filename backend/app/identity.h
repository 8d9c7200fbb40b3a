#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "app/application_id.h"
#include "app/version.h"
#include "base/program_names.h"

namespace tarno {

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "tarno VPN";
inline constexpr int kWindowWidth = 900;
inline constexpr int kWindowHeight = 680;

// The page's private origin.
inline constexpr std::string_view kAppScheme = "tarno";
inline constexpr std::string_view kAppOrigin = "tarno://app";
inline constexpr std::string_view kStartUrl = "tarno://app/index.html";

// The default window icon: 128x128 RGBA, every pixel #00B2C8, opaque.
inline constexpr int kIconSize = 128;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;
constexpr IconPixels make_default_icon() {
  IconPixels px{};
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = 0x00;
    px[i + 1] = 0xB2;
    px[i + 2] = 0xC8;
    px[i + 3] = 0xFF;
  }
  return px;
}
inline constexpr IconPixels kDefaultIcon = make_default_icon();

// True for URIs on the application's own origin ("tarno://app/...").
constexpr bool is_app_origin(std::string_view uri) {
  return uri.size() > kAppOrigin.size() && uri.substr(0, kAppOrigin.size()) == kAppOrigin &&
         uri[kAppOrigin.size()] == '/';
}

}  // namespace tarno
