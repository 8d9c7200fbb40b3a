#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_sink.h"
#include "shell/desktop_notifier.h"
#include "shell/gobject_ptr.h"
#include "shell/status_tray.h"
#include "vpn/core_supervisor.h"
#include "vpn/status_observer.h"
#include "vpn/vpn_state.h"

namespace tarno {

// The program's place on the desktop beyond its window: the status icon,
// which follows every status change, and a notification when the core ends
// by itself. Both are optional: without a session bus there is neither, and
// one line on standard error says so; without a tray or a notification
// server the program works on as before. At most one such line per run.
class DesktopPresence : public StatusObserver,
                        public std::enable_shared_from_this<DesktopPresence> {
 public:
  // Main thread, after GTK has started. `events` and `state` are the
  // commands' own, so "Disconnect" stops the core as the page does.
  static std::shared_ptr<DesktopPresence> create(AppHandle events, StateMutex& state);

  DesktopPresence(AppHandle events, StateMutex& state);
  DesktopPresence(const DesktopPresence&) = delete;
  DesktopPresence& operator=(const DesktopPresence&) = delete;
  ~DesktopPresence() override;

  // Main thread: the window that "Show" raises and "Quit" closes.
  void attach_window(GtkWindow* window);
  // Main thread: the supervisor through which "Disconnect" stops the core,
  // as the page's stop_vpn does.
  void attach_supervisor(std::weak_ptr<CoreSupervisor> supervisor);

  // StatusObserver, from any thread: the desktop follows on the main loop.
  void core_started(std::string_view mode) override;
  void core_stopped() override;
  void core_ended(std::string_view mode, std::optional<int> wait_status) override;

 private:
  void start_on_desktop();
  void show_status(std::optional<std::string> mode);
  void notify_ended(const std::string& mode, std::optional<int> wait_status);
  void disconnect();
  void show_window();
  void quit();
  void warn_once(const std::string& why);

  AppHandle events_;
  StateMutex& state_;
  std::weak_ptr<CoreSupervisor> supervisor_;   // it holds this object as its observer
  GObjectPtr<GDBusConnection> bus_;            // the session bus, when there is one
  std::unique_ptr<StatusTray> tray_;           // none without a session bus
  std::unique_ptr<DesktopNotifier> notifier_;  // none without a session bus
  GtkWindow* window_ = nullptr;                // not owned; cleared when it goes
  bool warned_ = false;
};

}  // namespace tarno
