#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tarno {

// One page file compiled into the program, Brotli-compressed.
struct CompressedAsset {
  std::string_view path;  // absolute, e.g. "/index.html"
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

// The page's files, generated at build time from the built page.
std::span<const CompressedAsset> compressed_assets();

// The page API script (built from ui/page-api/), generated beside the page's
// files. The shell injects it into the page before any page script; it is
// not served.
std::string_view page_api_script();

}  // namespace tarno
