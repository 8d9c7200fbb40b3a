/*
 * Turns a request path into a decompressed body and its content type. The lookup tries candidate
 * keys in turn, and the table entry that matches supplies both the bytes to decompress and the
 * path that decides the type. Nothing is cached between calls.
 */
#include "assets/asset_lookup.h"

#include <brotli/decode.h>

namespace tarno {
namespace {

constexpr std::string_view kDocument = "/index.html";

const CompressedAsset* find(std::span<const CompressedAsset> table, std::string_view path) {
  for (const auto& asset : table)
    if (asset.path == path) return &asset;
  return nullptr;
}

// The buffer has exactly the recorded size: with an original_size of 100, a stream of 101 bytes
// does not fit and fails, and one of 90 is caught by the count check.
std::optional<std::string> decompress(const CompressedAsset& asset) {
  std::string out(asset.original_size, '\0');
  size_t decoded = out.size();
  const auto r = BrotliDecoderDecompress(asset.size, asset.data, &decoded,
                                         reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != out.size()) return std::nullopt;
  return out;
}

// The length test comes first, since the unsigned subtraction would wrap for a path shorter than
// the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},      {".css", "text/css"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},       {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
  };
  for (const auto& k : kinds)
    if (ends_with(path, k.ext)) return std::string(k.type);
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(std::span<const CompressedAsset> table,
                                       std::string_view path) {
  if (path.empty()) path = kDocument;
  const CompressedAsset* asset = find(table, path);
  if (!asset) asset = find(table, std::string(path) + ".html");
  if (!asset) asset = find(table, std::string(path) + "/index.html");
  if (!asset) asset = find(table, kDocument);
  if (!asset) return std::nullopt;
  auto body = decompress(*asset);
  if (!body) return std::nullopt;
  // The type follows the entry found, not the request: an unknown "/x.js" that fell back to the
  // document goes out as text/html.
  return ServedAsset{std::move(*body), content_type_for(asset->path)};
}

}  // namespace tarno
