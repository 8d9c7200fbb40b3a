/*
 * Finds out over D-Bus which Secret Service collections are locked, has libsecret ask for their
 * unlock, then reads the states again to learn how that ended. One heap-allocated state object
 * travels through the whole chain: each step releases it into user_data, and the callback takes it
 * back before doing anything else. The same reading code serves both passes, and a flag in that
 * object tells them apart. Cancellation destroys the object without calling `done`.
 */
#include "keyring/keyring_locked.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarno {
namespace {

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Applies to each property read separately, so the whole run may take longer; the unlock, which
// may wait for the user, is not bound by it.
constexpr int kPropertyTimeoutMs = 25000;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
// Holds exactly one GObject reference and drops it on destruction.
template <typename T>
using Owned = std::unique_ptr<T, ObjectUnref>;

// One unlock_collections under way, handed from one asynchronous step to the
// next through user_data.
struct Run {
  Owned<SecretService> service;
  Owned<GCancellable> cancellable;
  std::function<void(Result<Unlocking>)> done;
  std::vector<std::string> paths;   // every collection
  std::size_t next = 0;             // the next one whose state is read
  std::vector<std::string> locked;  // those found locked
  bool asked = false;               // the unlock was asked for already

  // Both pointers are borrowed from the service proxy and stay usable only while `service` is
  // held.
  GDBusConnection* bus() const { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())); }
  const char* name() const { return g_dbus_proxy_get_name(G_DBUS_PROXY(service.get())); }
};

using RunPtr = std::unique_ptr<Run>;

bool cancelled(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

void read_collections(RunPtr run);
void read_next_locked(RunPtr run);
void unlock_locked(RunPtr run);

// Ends the run, since `run` is destroyed on return. `error` must be set unless the caller knows
// better: its message is read here.
void fail(RunPtr run, const GError* error) {
  if (cancelled(error)) return;
  run->done(Error{std::string("Cannot read whether the keyring is locked: ") + error->message});
}

// `run` must already be released from its owner: GIO only carries the pointer, and `then` has to
// adopt it, even on failure or cancellation, or it leaks.
void get_property(Run* run, const char* path, const char* interface, const char* property,
                  GAsyncReadyCallback then) {
  g_dbus_connection_call(run->bus(), run->name(), path, kProperties, "Get",
                         g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kPropertyTimeoutMs, run->cancellable.get(), then,
                         run);
}

// The property's value out of a finished Get, or the error.
GVariant* finish_get(GObject* source, GAsyncResult* result, GError** error) {
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // Unpacking "v" gives a new reference, so the value outlives `reply`; the caller must release
  // it.
  g_variant_get(reply, "(v)", &value);
  return value;
}

void read_collections(RunPtr run) {
  Run* held = run.release();  // adopted by the callback
  get_property(held, kServicePath, kServiceInterface, "Collections",
               [](GObject* source, GAsyncResult* result, gpointer data) {
                 RunPtr run(static_cast<Run*>(data));
                 g_autoptr(GError) error = nullptr;
                 g_autoptr(GVariant) value = finish_get(source, result, &error);
                 if (!value) return fail(std::move(run), error);
                 // The second pass starts with the first one's lists. Were they kept, a collection
                 // unlocked since would still count as locked.
                 run->paths.clear();
                 run->locked.clear();
                 run->next = 0;
                 // The iterator's "&o" format needs this exact type. It borrows each string from
                 // `value`, so the paths are copied before that is freed.
                 if (g_variant_is_of_type(value, G_VARIANT_TYPE("ao"))) {
                   GVariantIter iter;
                   g_variant_iter_init(&iter, value);
                   const gchar* path = nullptr;
                   while (g_variant_iter_next(&iter, "&o", &path)) run->paths.emplace_back(path);
                 }
                 read_next_locked(std::move(run));
               });
}

// Decides after each full pass. With paths A and B and only B locked, the first pass sets `asked`
// and unlocks B; the second ends in kUnlocked if B is now open, else in kStillLocked. The flag
// limits a run to one unlock request.
void after_reading(RunPtr run) {
  if (run->locked.empty())
    return run->done(run->asked ? Unlocking::kUnlocked : Unlocking::kNothingLocked);
  if (run->asked) return run->done(Unlocking::kStillLocked);
  run->asked = true;
  unlock_locked(std::move(run));
}

// An asynchronous loop: one Get per path, each callback starting the next until `next` reaches the
// end.
void read_next_locked(RunPtr run) {
  if (run->next == run->paths.size()) return after_reading(std::move(run));
  Run* held = run.release();
  get_property(held, held->paths[held->next].c_str(), kCollectionInterface, "Locked",
               [](GObject* source, GAsyncResult* result, gpointer data) {
                 RunPtr run(static_cast<Run*>(data));
                 g_autoptr(GError) error = nullptr;
                 g_autoptr(GVariant) value = finish_get(source, result, &error);
                 if (!value) {
                   // A collection deleted meanwhile locks nothing.
                   if (!g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) &&
                       !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
                     return fail(std::move(run), error);
                 } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                            g_variant_get_boolean(value)) {
                   run->locked.push_back(run->paths[run->next]);
                 }
                 // Advances past a vanished collection too, or the same path would be asked for
                 // again without end.
                 ++run->next;
                 read_next_locked(std::move(run));
               });
}

// The locked collections as libsecret's objects, then the unlock of them all
// at once (one prompt).
void unlock_locked(RunPtr run) {
  Run* held = run.release();  // adopted by the callback
  // Matching needs the collection objects, and the getter below returns only those already loaded.
  secret_service_load_collections(
      held->service.get(), held->cancellable.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        RunPtr run(static_cast<Run*>(data));
        g_autoptr(GError) error = nullptr;
        if (!secret_service_load_collections_finish(SECRET_SERVICE(source), result, &error))
          return fail(std::move(run), error);
        GList* all = secret_service_get_collections(run->service.get());
        GList* locked = nullptr;
        for (GList* it = all; it; it = it->next) {
          const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(it->data));
          if (std::find(run->locked.begin(), run->locked.end(), path) != run->locked.end())
            locked = g_list_append(locked, it->data);
        }
        Run* held = run.release();
        secret_service_unlock(
            held->service.get(), locked, held->cancellable.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
              RunPtr run(static_cast<Run*>(data));
              g_autoptr(GError) error = nullptr;
              GList* unlocked = nullptr;
              secret_service_unlock_finish(SECRET_SERVICE(source), result, &unlocked, &error);
              // The returned list and its references belong to this callback.
              g_list_free_full(unlocked, g_object_unref);
              if (error && cancelled(error)) return;
              // Refused, dismissed or failed: what counts is the state read again.
              read_collections(std::move(run));
            },
            held);
        // This list borrows its objects from `all`, so only its nodes are freed here; the
        // references go with `all`.
        g_list_free(locked);
        g_list_free_full(all, g_object_unref);
      },
      held);
}

}  // namespace

void unlock_collections(SecretService* service, GCancellable* cancellable,
                        std::function<void(Result<Unlocking>)> done) {
  auto run = std::make_unique<Run>();
  // References of its own keep both objects alive until the last callback, whatever the caller
  // drops meanwhile.
  run->service.reset(SECRET_SERVICE(g_object_ref(service)));
  run->cancellable.reset(G_CANCELLABLE(g_object_ref(cancellable)));
  run->done = std::move(done);
  read_collections(std::move(run));
}

}  // namespace tarno
