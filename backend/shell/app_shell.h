#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "app/app_context.h"
#include "bridge/listener_registry.h"
#include "bridge/shell_operations.h"
#include "shell/desktop_presence.h"
#include "shell/event_queue.h"
#include "shell/gobject_ptr.h"
#include "shell/message_bridge.h"
#include "shell/save_dialog.h"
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
#ifdef TARNO_AUTOMATION
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
#endif

  const AppContext& context_;
  bool automation_;
  ListenerRegistry listeners_;
  std::shared_ptr<EventQueue> events_;
  std::shared_ptr<DesktopPresence> presence_;
  SaveDialog save_dialog_;
  std::unique_ptr<MessageBridge> bridge_;
  GObjectPtr<WebKitWebContext> web_context_;
  GtkWidget* window_ = nullptr;    // owned by GTK once shown
  WebKitWebView* view_ = nullptr;  // owned by window_
};

}  // namespace tarno
