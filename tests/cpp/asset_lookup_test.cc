/*
 * Checks how a request path turns into a served asset, and two smaller pieces of the application's
 * identity. AssetTable compresses a few short texts with Brotli and hands them out as
 * CompressedAsset entries; serve_asset then looks a path up in them and returns the decompressed
 * body with a content type. An unknown path yields the index document, so a lookup comes back
 * empty only when that document is absent or cannot be decompressed. The last tests cover the
 * origin check and the default icon's pixels.
 */
#include "assets/asset_lookup.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/identity.h"

namespace tarno {
namespace {

// A small asset table compressed the way the build does it.
class AssetTable {
 public:
  void add(std::string path, const std::string& content) {
    // Brotli reads `size` as the room in `out` and overwrites it with the length it wrote, which
    // is why `out` is cut to `size` afterwards.
    size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                      content.size(),
                                      reinterpret_cast<const uint8_t*>(content.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    paths_.push_back(std::move(path));
    data_.push_back(std::move(out));
    // The uncompressed length is kept as well, because an entry carries both sizes.
    sizes_.push_back(content.size());
  }
  // The entries point into data_, so the table must outlive them and no add() may follow: a
  // growing vector can move the strings.
  std::vector<CompressedAsset> entries() const {
    std::vector<CompressedAsset> v;
    for (size_t i = 0; i < paths_.size(); ++i)
      v.push_back({paths_[i], reinterpret_cast<const unsigned char*>(data_[i].data()),
                   data_[i].size(), sizes_[i]});
    return v;
  }

 private:
  std::vector<std::string> paths_, data_;
  std::vector<size_t> sizes_;
};

TEST(AssetLookup, ExactKeysThenFallbacksThenDocument) {
  AssetTable table;
  table.add("/index.html", "<!DOCTYPE html>doc");
  table.add("/assets/index-AbC.js", "console.log(1)");
  table.add("/assets/index-AbC.css", "body{}");
  table.add("/guide.html", "guide");
  table.add("/help/index.html", "help");
  const auto entries = table.entries();

  struct Case {
    std::string path, body, type;
  };
  const Case cases[] = {
      {"", "<!DOCTYPE html>doc", "text/html"},
      {"/index.html", "<!DOCTYPE html>doc", "text/html"},
      {"/assets/index-AbC.js", "console.log(1)", "text/javascript"},
      {"/assets/index-AbC.css", "body{}", "text/css"},
      {"/guide", "guide", "text/html"},                             // + ".html"
      {"/help", "help", "text/html"},                               // + "/index.html"
      {"/assets/index-abc.js", "<!DOCTYPE html>doc", "text/html"},  // case-sensitive: no match
      {"/no/such/thing", "<!DOCTYPE html>doc", "text/html"},
      {"/", "<!DOCTYPE html>doc", "text/html"},
  };
  for (const auto& c : cases) {
    // Every path here must be served, even the unknown ones, so a missing value is a failure and
    // not a 404.
    const auto served = serve_asset(entries, c.path);
    ASSERT_TRUE(served.has_value()) << c.path;
    EXPECT_EQ(served->body, c.body) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
  }
}

TEST(AssetLookup, CorruptOrMissingDocumentIsNotServed) {
  EXPECT_FALSE(serve_asset({}, "/index.html").has_value());
  // The path matches this entry, so the refusal has to come from decompressing: four bytes that
  // are no Brotli stream, said to hold 10.
  const unsigned char junk[] = {1, 2, 3, 4};
  const CompressedAsset corrupt[] = {{"/index.html", junk, sizeof junk, 10}};
  EXPECT_FALSE(serve_asset(corrupt, "/index.html").has_value());
}

TEST(AppOrigin, OnlyTheApplicationHost) {
  EXPECT_TRUE(is_app_origin("tarno://app/index.html"));
  EXPECT_TRUE(is_app_origin("tarno://app/"));
  for (const char* uri : {"tarno://app", "tarno://app.evil/", "tarno://apps/x", "https://app/",
                          "tarno://other/index.html", "about:blank", "data:text/html,x", ""})
    EXPECT_FALSE(is_app_origin(uri)) << uri;
}

TEST(DefaultIcon, SolidCyanOpaque) {
  ASSERT_EQ(kDefaultIcon.size(), 65536u);
  // Four bytes make a pixel, so 65536 bytes are 16384 pixels. ASSERT stops at the first wrong byte
  // instead of reporting thousands.
  for (size_t i = 0; i < kDefaultIcon.size(); i += 4) {
    ASSERT_EQ(kDefaultIcon[i], 0x00);
    ASSERT_EQ(kDefaultIcon[i + 1], 0xB2);
    ASSERT_EQ(kDefaultIcon[i + 2], 0xC8);
    ASSERT_EQ(kDefaultIcon[i + 3], 0xFF);
  }
}

}  // namespace
}  // namespace tarno
