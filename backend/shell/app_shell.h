#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "app/app_context.h"
#include "bridge/listener_registry.h"
#include "bridge/shell_operations.h"
#include "events/held_log_sink.h"
#include "presence/page_crash_budget.h"
#include "shell/desktop_presence.h"
#include "shell/event_queue.h"
#include "shell/glib_event_loop.h"
#include "shell/gobject_ptr.h"
#include "shell/message_bridge.h"
#include "vpn/core_supervisor.h"
#include "vpn/vpn_state.h"

namespace tarno {

// The window, its web view and everything that connects the page to the
// backend. Lives on the main thread for the whole run.
class AppShell : public WindowQueries {
 public:
  AppShell(const AppContext& context, StateMutex& state, bool automation);
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;
  ~AppShell() override = default;

  // Creates the window and loads the page.
  void open();

  // WindowQueries
  std::string title() const override;
  int inner_width() const override;
  int inner_height() const override;
  bool is_maximized() const override;
  void toggle_maximize() override;

 private:
  GObjectPtr<WebKitWebContext> make_web_context();
  GObjectPtr<WebKitUserContentManager> make_content_manager();
  GObjectPtr<WebKitSettings> make_settings();
  GtkWidget* make_window();
  void connect_signals();

  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer self);
  // The page keeps dying: the view makes way for a plain notice with a
  // Reload button, which brings the view back and loads the page again.
  void show_fallback();
  void reload_from_fallback();
#ifdef TARNO_AUTOMATION
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
#endif

  const AppContext& context_;
  bool automation_;
  ListenerRegistry listeners_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<DesktopPresence> presence_;
  GlibEventLoop loop_;
  std::shared_ptr<CoreSupervisor> supervisor_;
  std::unique_ptr<MessageBridge> bridge_;
  std::shared_ptr<HeldLogSink> held_logs_;  // a taken core's lines, until the page listens
  GObjectPtr<WebKitWebContext> web_context_;
  GtkWidget* window_ = nullptr;    // owned by GTK once shown
  WebKitWebView* view_ = nullptr;  // owned by window_
  PageCrashBudget crash_budget_;
  GtkWidget* fallback_ = nullptr;  // owned by window_ while shown
  // Our hold on the view while the fallback stands in for it.
  GObjectPtr<WebKitWebView> parked_view_;
};

}  // namespace tarno
