#include "shell/desktop_notifier.h"

#include <libnotify/notify.h>

#include <memory>
#include <utility>

#include "app/identity.h"
#include "presence/notification_markup.h"
#include "shell/gobject_ptr.h"

namespace tarno {
namespace {

struct FreeError {
  void operator()(GError* error) const { g_error_free(error); }
};

struct FreeVariant {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};

struct Job {
  NotificationText text;
  std::string icon_path;
  DesktopNotifier::Done done;
  DesktopNotifier::Outcome outcome;
};

// A busy server is not waited for longer than this.
constexpr int kCapabilitiesTimeoutMs = 5000;

// Whether the server reads the body as markup. Asked anew for each
// notification, as another server may have taken the name meanwhile; asked
// over GDBus rather than the library, which warns on standard error when no
// server answers (showing the notification then says why once). A server
// that does not say is taken to read markup: escaped text shown as entities
// is a blemish, markup from the core read as markup is not.
bool server_reads_body_markup() {
  GError* raw = nullptr;
  const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  std::unique_ptr<GError, FreeError> error(raw);
  if (!bus) return true;
  raw = nullptr;
  const std::unique_ptr<GVariant, FreeVariant> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, kCapabilitiesTimeoutMs, nullptr, &raw));
  error.reset(raw);
  if (!reply) return true;
  g_autofree const gchar** caps = nullptr;
  g_variant_get(reply.get(), "(^a&s)", &caps);
  for (const gchar** cap = caps; cap != nullptr && *cap != nullptr; ++cap) {
    if (g_strcmp0(*cap, "body-markup") == 0) return true;
  }
  return false;
}

// Worker thread: waits for the server's answer.
DesktopNotifier::Outcome show(const Job& job) {
  // The body carries the core's own words: text, whatever characters it holds.
  const NotificationText text = notification_for_server(job.text, server_reads_body_markup());
  GObjectPtr<NotifyNotification> notification(
      notify_notification_new(text.title.c_str(), text.body.c_str(),
                              job.icon_path.empty() ? nullptr : job.icon_path.c_str()));
  notify_notification_set_category(notification.get(), "network.disconnected");
  GError* raw = nullptr;
  const bool shown = notify_notification_show(notification.get(), &raw);
  const std::unique_ptr<GError, FreeError> error(raw);
  if (shown) return std::nullopt;
  return error ? error->message : "unknown error";
}

void run_job(gpointer data, gpointer) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  job->outcome = show(*job);
  // Back on the main loop with the outcome.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer finished) -> gboolean {
        auto* job = static_cast<Job*>(finished);
        if (job->done) job->done(std::move(job->outcome));
        return G_SOURCE_REMOVE;
      },
      job.release(),
      [](gpointer finished) { std::unique_ptr<Job> adopt(static_cast<Job*>(finished)); });
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::string icon_path)
    : icon_path_(std::move(icon_path)),
      initialised_(notify_init(std::string(kWindowTitle).c_str())),
      worker_(g_thread_pool_new(&run_job, nullptr, 1, FALSE, nullptr)) {}

DesktopNotifier::~DesktopNotifier() {
  // Waits for a notification in flight; the program itself never gets here
  // while running, it ends without running destructors.
  if (worker_) g_thread_pool_free(worker_, FALSE, TRUE);
  if (initialised_) notify_uninit();
}

void DesktopNotifier::show_disconnected(const NotificationText& text, Done done) {
  if (!initialised_ || !worker_) {
    done("the notification library did not start");
    return;
  }
  auto job = std::make_unique<Job>(Job{text, icon_path_, std::move(done), std::nullopt});
  GError* raw = nullptr;
  // Even when no thread could be started the job stays queued (GLib says so
  // through the error) and runs once one can be: it is the pool's now, and
  // it reports its own outcome through `done` when it runs.
  g_thread_pool_push(worker_, job.release(), &raw);
  const std::unique_ptr<GError, FreeError> queued_without_thread(raw);
}

}  // namespace tarno
