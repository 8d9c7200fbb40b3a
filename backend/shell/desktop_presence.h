#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_loop.h"
#include "base/event_sink.h"
#include "bridge/call.h"
#include "commands/command_context.h"
#include "presence/core_ended_text.h"
#include "shell/desktop_notifier.h"
#include "shell/gobject_ptr.h"
#include "shell/status_tray.h"
#include "vpn/reconnector.h"
#include "vpn/status_observer.h"
#include "vpn/vpn_state.h"

namespace tarno {

// The program's place on the desktop beyond its window: the status icon,
// which follows every status change, and a notification when the core ends
// by itself. Both are optional: without a session bus there is neither, and
// one line on standard error says so; without a tray or a notification
// server the program works on as before. At most one such line per run.
//
// During a reconnection the icon counts down "Reconnecting in N s", and the
// first end of a drop gets the one notification, saying so.
class DesktopPresence : public StatusObserver,
                        public ReconnectView,
                        public std::enable_shared_from_this<DesktopPresence> {
 public:
  // Main thread, after GTK has started. `events` and `state` are the
  // commands' own, so "Disconnect" stops the core as the page does.
  static std::shared_ptr<DesktopPresence> create(AppHandle events, StateMutex& state);

  DesktopPresence(AppHandle events, StateMutex& state);
  DesktopPresence(const DesktopPresence&) = delete;
  DesktopPresence& operator=(const DesktopPresence&) = delete;
  ~DesktopPresence() override;

  // Main thread: the window that "Quit" closes, and `show`, which "Show"
  // runs to bring it up (making its page the first time).
  void attach_window(GtkWindow* window, std::function<void()> show);
  // Main thread: the shell's commands, through which "Disconnect" stops the
  // core as the page's stop_vpn does; and its loop, for the countdown. Both
  // outlive this object's use of them.
  void attach_commands(const CommandContext* commands, EventLoop* loop);

  // Main thread: whether a tray host shows the status icon, so the window may
  // stay hidden.
  bool tray_host_present() const;

  // Main thread: stops the core as the page's Disconnect does (the page hears
  // "vpn-status"). The one stop for the status icon's menu and the command
  // line. `done`, when given, gets the reply; without it a failure goes to
  // standard error.
  void disconnect(std::function<void(const Reply&)> done = nullptr);

  // Main thread: a notification of something the panel learned late (a core
  // that ended while it was closed).
  void tell(const NotificationText& text) { notify(text); }

  // StatusObserver, from any thread: the desktop follows on the main loop.
  void core_started(std::string_view mode, std::span<const std::string> args) override;
  void core_stopped() override;
  void core_ended(std::string_view mode, std::optional<int> wait_status) override;

  // ReconnectView, from the loop's thread.
  void reconnect_waiting(MonotonicClock::time_point due,
                         const std::optional<DropNotice>& notice) override;
  void reconnect_over() override;
  void connection_failed(const std::string& text, bool notify_when_shown) override;

  // From any thread: a failure the user acts on, as a notification when the
  // window is hidden (the page shows it otherwise), or always when
  // `even_when_shown`.
  void tell_failure(const std::string& text, bool even_when_shown);

 private:
  void start_on_desktop();
  void show_status(std::optional<std::string> mode);
  void notify(const NotificationText& text);
  void show_countdown();
  void show_window();
  void quit();
  void warn_once(const std::string& why);

  AppHandle events_;
  StateMutex& state_;
  const CommandContext* commands_ = nullptr;  // the shell's, once attached
  EventLoop* loop_ = nullptr;                 // the shell's, once attached
  std::optional<MonotonicClock::time_point> reconnect_due_;
  LoopSourcePtr countdown_;                    // ticks while a reconnection waits
  GObjectPtr<GDBusConnection> bus_;            // the session bus, when there is one
  std::unique_ptr<StatusTray> tray_;           // none without a session bus
  std::unique_ptr<DesktopNotifier> notifier_;  // none without a session bus
  GtkWindow* window_ = nullptr;                // not owned; cleared when it goes
  std::function<void()> show_window_;
  bool warned_ = false;
};

}  // namespace tarno
