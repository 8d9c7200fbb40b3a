/*
 * Puts yes-or-no questions to the session bus through one blocking helper. A failed call comes
 * back as a null reply, which the public functions turn into false. The tray question first checks
 * that the watcher has an owner, then reads its property, so it can wait for two timeouts, 6000 ms
 * in all.
 */
#include "shell/session_bus_queries.h"

#include <memory>

namespace tarno {
namespace {

constexpr int kTimeoutMs = 3000;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The reply of one call, or null; owns it.
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Takes over the floating `args` that g_variant_new returns. A reply of another type than
// `reply_type` counts as an error, so a non-null reply can be unpacked with the matching format.
VariantPtr call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                const char* method, GVariant* args, const GVariantType* reply_type) {
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, name, path, interface, method, args, reply_type,
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr,
                                               &error));
  if (error) g_error_free(error);
  return reply;
}

}  // namespace

bool bus_name_has_owner(GDBusConnection* bus, const std::string& name) {
  if (!bus) return false;
  VariantPtr reply =
      call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"));
  // The "b" format writes a gboolean, which is wider than a C++ bool.
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

bool status_notifier_host_registered(GDBusConnection* bus) {
  if (!bus_name_has_owner(bus, kWatcherName)) return false;
  VariantPtr reply = call(
      bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"));
  if (!reply) return false;
  GVariant* boxed = nullptr;
  g_variant_get(reply.get(), "(v)", &boxed);
  // Unpacking "v" gives a new reference that needs its own owner. The "(v)" check says nothing
  // about the type inside, hence the test before reading a boolean.
  VariantPtr value(boxed);
  return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
         g_variant_get_boolean(value.get());
}

}  // namespace tarno
