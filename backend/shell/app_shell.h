#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "app/app_context.h"
#include "bridge/listener_registry.h"
#include "bridge/shell_operations.h"
#include "commands/command_context.h"
#include "events/held_log_sink.h"
#include "keyring/auth_key_store.h"
#include "presence/page_crash_budget.h"
#include "settings/settings_store.h"
#include "shell/desktop_presence.h"
#include "shell/event_queue.h"
#include "shell/glib_event_loop.h"
#include "shell/gobject_ptr.h"
#include "shell/message_bridge.h"
#include "shell/save_dialog.h"
#include "vpn/core_keeping.h"
#include "vpn/core_supervisor.h"
#include "vpn/reconnector.h"
#include "vpn/vpn_state.h"

namespace tarno {

// The window, its web view and everything that connects the page to the
// backend. Lives on the main thread for the whole run.
class AppShell : public WindowQueries {
 public:
  AppShell(const AppContext& context, StateMutex& state, SettingsStore& settings, bool automation);
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;
  ~AppShell() override = default;

  // Creates the window of `application` and loads the page; shows the window
  // unless `show` is false (a start into the status icon).
  void open(GtkApplication* application, bool show);

  // Shows the window, also one never shown, and raises it.
  void present();

  // Before the program exits: lets a keys-file change under way finish and
  // drops those not started, so that an exit never cuts a rewrite short.
  void finish_file_work() { keys_file_queue_.close(); }

  // Whether a tray host shows the status icon.
  bool tray_host_present() const { return presence_->tray_host_present(); }

  // The status record as get_status replies it (JSON).
  Reply status();

  // Stops the core as the status icon's Disconnect does; `done` gets the reply.
  void disconnect(std::function<void(const Reply&)> done) {
    presence_->disconnect(std::move(done));
  }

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
  // With "Connect at start" on, starts the remembered connection (a client
  // only with its kept auth key).
  void connect_at_start();
  // Looks for a core a keeper holds, off the main loop; what is found is
  // taken over on it. Again every few seconds while a live core of this
  // user could not be taken over.
  void search_kept_core();
  void on_kept_core_search(TakeoverScan scan);
  Reconnector::Hooks reconnect_hooks(StateMutex& state);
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
  SaveDialog save_dialog_;
  GlibEventLoop loop_;
  AuthKeyStore auth_keys_;
  LoopSourcePtr reconnect_timer_;
  std::shared_ptr<CoreSupervisor> supervisor_;  // set right after reconnector_
  std::shared_ptr<Reconnector> reconnector_;
  // After the state and the sinks their jobs' replies reach, so that they are
  // joined first.
  BackgroundQueue keys_file_queue_{&post_to_main_loop};
  BackgroundQueue keygen_queue_{&post_to_main_loop};
  CommandContext commands_;
  std::unique_ptr<MessageBridge> bridge_;
  std::shared_ptr<HeldLogSink> held_logs_;  // a taken core's lines, until the page listens
  bool took_over_core_ = false;
  bool searched_kept_core_ = false;  // the first search has ended
  bool opened_ = false;              // connect at start waits for both
  LoopSourcePtr kept_core_retry_;
  BackgroundQueue takeover_queue_{&post_to_main_loop};
  GObjectPtr<WebKitWebContext> web_context_;
  GtkApplication* application_ = nullptr;  // not owned; outlives the shell
  GtkWidget* window_ = nullptr;            // owned by GTK once made
  WebKitWebView* view_ = nullptr;          // owned by window_
  PageCrashBudget crash_budget_;
  GtkWidget* fallback_ = nullptr;  // owned by window_ while shown
  // Our hold on the view while the fallback stands in for it.
  GObjectPtr<WebKitWebView> parked_view_;
};

}  // namespace tarno
