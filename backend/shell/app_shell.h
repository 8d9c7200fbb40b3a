#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "app/app_context.h"
#include "bridge/listener_registry.h"
#include "bridge/shell_operations.h"
#include "commands/command_context.h"
#include "events/error_line_sink.h"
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
// backend. Lives on the main thread for the whole run. The web view, and with
// it every WebKit process, is made only when the window is first shown: a
// start into the status icon costs no more than the icon until then.
class AppShell : public WindowQueries {
 public:
  AppShell(const AppContext& context, StateMutex& state, SettingsStore& settings, bool automation);
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;
  ~AppShell() override = default;

  // Creates the window of `application`; unless `show` is false (a start
  // into the status icon), also its page, and shows it.
  void open(GtkApplication* application, bool show);

  // Shows the window and raises it; the first time, makes its page, which
  // then learns the status and gets the lines held for it.
  void present();

  // Once the program quits: a stop under way finishes (the rest of its grace,
  // then SIGKILL) and its waiters are answered; no reconnection follows.
  // Waits no longer than the grace and a moment after the SIGKILL.
  void finish_stop();

  // Before the program exits: lets a keys-file or settings change under way
  // finish and drops those not started, so that an exit never cuts a rewrite
  // short.
  void finish_file_work() {
    keys_file_queue_.close();
    files_queue_.close();
  }

  // Whether a tray host shows the status icon.
  bool tray_host_present() const { return presence_->tray_host_present(); }

  // The status record as get_status replies it, with the reconnection under
  // way (JSON, as `--status` prints it).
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
  void make_page();
  void connect_view_signals();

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
  // Connects with the remembered connection; a client only with its kept key.
  void connect_with(const RememberedConnection& connection, bool key_kept);
  // Looks for a core a keeper holds, off the main loop; what is found is
  // taken over on it. Again every few seconds while a live core of this
  // user could not be taken over.
  void search_kept_core();
  void on_kept_core_search(TakeoverScan scan);
  Reconnector::Hooks reconnect_hooks(StateMutex& state);
  // Hands `then` the last error line of the reconnection's latest try once
  // its output has been read, checking again `checks_left` times at most.
  void when_try_output_read(std::function<void(std::optional<std::string>)> then, int checks_left);
  void reload_from_fallback();
#ifdef TARNO_AUTOMATION
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
#endif

  const AppContext& context_;
  bool automation_;
  ListenerRegistry listeners_;
  std::shared_ptr<EventQueue> events_;
  // Every core's lines go through here: those that come before the page
  // listens (a core taken over or connected at start, or any while the
  // window was never shown) wait for it, within the same bound.
  std::shared_ptr<HeldLogSink> held_logs_;
  std::shared_ptr<DesktopPresence> presence_;
  SaveDialog save_dialog_;
  GlibEventLoop loop_;
  AuthKeyStore auth_keys_;
  FailureNotice keyring_failure_;
  LoopSourcePtr reconnect_timer_;
  // The reconnection's latest try: its last error line, and its output sink,
  // which lives as long as its readers.
  std::shared_ptr<LastErrorLine> try_error_line_;
  std::weak_ptr<EventSink> try_output_;
  LoopSourcePtr last_words_timer_;
  std::shared_ptr<CoreSupervisor> supervisor_;  // set right after reconnector_
  std::shared_ptr<Reconnector> reconnector_;
  // After the state and the sinks their jobs' replies reach, so that they are
  // joined first.
  BackgroundQueue keys_file_queue_{&post_to_main_loop};
  BackgroundQueue keygen_queue_{&post_to_main_loop};
  BackgroundQueue files_queue_{&post_to_main_loop};
  BackgroundQueue core_check_queue_{&post_to_main_loop};
  BackgroundQueue grant_queue_{&post_to_main_loop};
  GrantPrograms grant_programs_;
  CommandContext commands_;
  std::unique_ptr<MessageBridge> bridge_;
  bool took_over_core_ = false;
  bool connect_waits_for_keyring_ = false;  // connect-at-start found no keyring
  bool searched_kept_core_ = false;         // the first search has ended
  bool opened_ = false;                     // connect at start waits for both
  LoopSourcePtr kept_core_retry_;
  BackgroundQueue takeover_queue_{&post_to_main_loop};
  BackgroundQueue core_start_queue_{&post_to_main_loop};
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
