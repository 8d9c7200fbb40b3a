#include "shell/desktop_notifier.h"

#include <libnotify/notify.h>

#include <memory>

#include "app/identity.h"
#include "shell/gobject_ptr.h"

namespace tarno {
namespace {

struct FreeError {
  void operator()(GError* error) const { g_error_free(error); }
};

}  // namespace

DesktopNotifier::DesktopNotifier(std::string icon_path)
    : icon_path_(std::move(icon_path)),
      initialised_(notify_init(std::string(kWindowTitle).c_str())) {}

DesktopNotifier::~DesktopNotifier() {
  if (initialised_) notify_uninit();
}

std::optional<std::string> DesktopNotifier::show_disconnected(const NotificationText& text) {
  if (!initialised_) return "the notification library did not start";
  GObjectPtr<NotifyNotification> notification(notify_notification_new(
      text.title.c_str(), text.body.c_str(), icon_path_.empty() ? nullptr : icon_path_.c_str()));
  notify_notification_set_category(notification.get(), "network.disconnected");
  GError* raw = nullptr;
  const bool shown = notify_notification_show(notification.get(), &raw);
  const std::unique_ptr<GError, FreeError> error(raw);
  if (shown) return std::nullopt;
  return error ? error->message : "unknown error";
}

}  // namespace tarno
