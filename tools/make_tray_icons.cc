// Build tool: draws the status icon's two pictures from the program's icon,
// the icon itself for a running core and a greyed copy for none.
// Usage: make_tray_icons <icon.png> <connected.png> <disconnected.png>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <memory>

namespace {

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;

struct FreeError {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, FreeError>;

bool save(GdkPixbuf* picture, const char* path) {
  GError* raw = nullptr;
  const bool ok = gdk_pixbuf_save(picture, path, "png", &raw, nullptr);
  const ErrorPtr error(raw);
  if (!ok) std::fprintf(stderr, "make_tray_icons: %s: %s\n", path, error->message);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_tray_icons <icon.png> <connected.png> <disconnected.png>\n");
    return 2;
  }
  GError* raw = nullptr;
  const Pixbuf icon(gdk_pixbuf_new_from_file(argv[1], &raw));
  const ErrorPtr error(raw);
  if (!icon) {
    std::fprintf(stderr, "make_tray_icons: %s: %s\n", argv[1], error->message);
    return 1;
  }
  const Pixbuf grey(gdk_pixbuf_copy(icon.get()));
  if (!grey) {
    std::fprintf(stderr, "make_tray_icons: out of memory\n");
    return 1;
  }
  // Saturation 0: every colour becomes its grey; transparency stays.
  gdk_pixbuf_saturate_and_pixelate(icon.get(), grey.get(), 0.0f, FALSE);
  return save(icon.get(), argv[2]) && save(grey.get(), argv[3]) ? 0 : 1;
}
