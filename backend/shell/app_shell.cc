#include "shell/app_shell.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/identity.h"
#include "assets/asset_table.h"
#include "commands/command_table.h"
#include "commands/core_access_commands.h"
#include "events/error_line_sink.h"
#include "events/held_log_sink.h"
#include "presence/command_line_status.h"
#include "presence/core_ended_text.h"
#include "shell/asset_scheme.h"
#include "shell/gobject_ptr.h"
#include "vpn/core_keeping.h"
#include "vpn/start_core.h"

namespace tarno {
namespace {

// How long after the page subscribes to "vpn-log" a taken core's held lines
// follow.
constexpr guint kHeldLogReleaseMs = 250;
// How often a live core that could not be taken over is asked for again.
constexpr std::chrono::milliseconds kKeptCoreRetry{3000};

// How long a core may take to end after the SIGKILL of a stop finishing at
// quit; one still there is left to its keeper.
constexpr std::chrono::milliseconds kKilledCoreWait{1000};

// pkexec asks for the administrator's password for the grant; automation
// builds let the end-to-end tests put a stand-in in its place.
GrantPrograms grant_programs() {
  GrantPrograms programs{"/usr/bin/pkexec", find_grant_helper().value_or("")};
#ifdef TARNO_AUTOMATION
  if (const char* stand_in = std::getenv("TARNO_AUTOMATION_PKEXEC")) programs.authorise = stand_in;
#endif
  return programs;
}

// How often, and how many times, a reconnection that gives up looks whether
// the last try's output has been read to its end, for its last error line.
constexpr std::chrono::milliseconds kLastWordsCheck{20};
constexpr int kLastWordsChecks = 50;

bool on_our_origin(const char* uri) { return uri && is_app_origin(uri); }

GdkPixbuf* icon_pixbuf(const IconPixels& pixels) {
  // The pixels are static, so the pixbuf may borrow them.
  return gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                  kIconSize * 4, nullptr, nullptr);
}

}  // namespace

AppShell::AppShell(const AppContext& context, StateMutex& state, SettingsStore& settings,
                   bool automation)
    : context_(context),
      automation_(automation),
      events_(std::make_shared<EventQueue>(listeners_)),
      held_logs_(std::make_shared<HeldLogSink>(events_)),
      presence_(DesktopPresence::create(events_, state)),
      auth_keys_(context.application_id),
      reconnector_(
          std::make_shared<Reconnector>(reconnect_hooks(state), events_, presence_, presence_)),
      commands_{held_logs_,         state,       reconnector_, nullptr, &settings,
                reconnector_.get(), &auth_keys_, &save_dialog_} {
  // The supervisor tells of a core's end to the reconnector, which passes on
  // to the desktop what it does not take up itself.
  supervisor_ = std::make_shared<CoreSupervisor>(state, events_, reconnector_, loop_);
  commands_.supervisor = supervisor_;
  commands_.keys_file_queue = &keys_file_queue_;
  commands_.keygen_queue = &keygen_queue_;
  commands_.core_start_queue = &core_start_queue_;
  keyring_failure_ = FailureNotice(
      [presence = presence_](const std::string& text) { presence->tell_failure(text, false); });
  commands_.keyring_failure = &keyring_failure_;
  // Read here, before the files queue has work: from now on the store is used
  // there alone.
  reconnector_->set_enabled(settings.switch_on(kReconnectAutomatically));
  commands_.files_queue = &files_queue_;
  commands_.core_check_queue = &core_check_queue_;
  commands_.grant_queue = &grant_queue_;
  grant_programs_ = grant_programs();
  commands_.grant_programs = &grant_programs_;
  auth_keys_.on_change([this] {
    if (!connect_waits_for_keyring_) return;
    connect_waits_for_keyring_ = false;
    connect_at_start();
  });
  presence_->attach_commands(&commands_, &loop_);
  bridge_ = std::make_unique<MessageBridge>(commands_, listeners_, *this);
  // Lines from before the page listens wait for it, and a moment more: the
  // reply to its subscription goes first, and the page registers the handler
  // only once it has the reply.
  listeners_.on_added([this](std::string_view event) {
    if (event != kVpnLogEvent) return;
    g_timeout_add(
        kHeldLogReleaseMs,
        +[](gpointer self) -> gboolean {
          static_cast<AppShell*>(self)->held_logs_->release();
          return G_SOURCE_REMOVE;
        },
        this);
  });
  // A keeper that dies while its core runs is replaced from this loop.
  state.set_keeper_loop(&loop_);
  search_kept_core();
}

void AppShell::search_kept_core() {
  StateMutex& state = commands_.state;
  // Until the first search has ended, Connect is refused: it might start a
  // second core beside a kept one.
  if (!searched_kept_core_) {
    (void)state.with_state([](VpnState& s) -> Result<void> {
      s.searching = true;
      return {};
    });
  }
  takeover_queue_.run<TakeoverScan>(
      [&state] { return search_kept_cores(state); },
      [this](TakeoverScan scan) { on_kept_core_search(std::move(scan)); });
}

void AppShell::on_kept_core_search(TakeoverScan scan) {
  // Through the reconnector, like every core: a taken core is never started
  // again (its command line is unknown), but its end still reaches the desktop.
  const FoundCore found =
      take_over_found(held_logs_, commands_.state, std::move(scan), reconnector_.get(),
                      supervisor_.get(), [this](const CoreOffer& offer) {
                        presence_->tell(ended_while_closed_text(offer.ended->wait_status,
                                                                offer.ended->unix_seconds));
                      });
  if (found == FoundCore::kTaken) took_over_core_ = true;
  if (found == FoundCore::kUnheld) {
    kept_core_retry_ = loop_.run_after(kKeptCoreRetry, [this] { search_kept_core(); });
  }
  if (!searched_kept_core_) {
    searched_kept_core_ = true;
    (void)commands_.state.with_state([](VpnState& s) -> Result<void> {
      s.searching = false;
      return {};
    });
    if (opened_) connect_at_start();
  }
}

Reconnector::Hooks AppShell::reconnect_hooks(StateMutex& state) {
  Reconnector::Hooks hooks;
  hooks.now = [] { return MonotonicClock::now(); };
  hooks.arm = [this](MonotonicClock::duration wait, std::function<void()> fire) {
    reconnect_timer_ =
        loop_.run_after(std::chrono::ceil<std::chrono::milliseconds>(wait), std::move(fire));
  };
  hooks.disarm = [this] { reconnect_timer_.reset(); };
  hooks.restart = [this, &state](const std::string& mode, const std::vector<std::string>& args,
                                 StatusObserver* observer, std::function<void(Result<void>)> done) {
    // Each try's last error line is noted, for a reconnection that gives up.
    try_error_line_ = std::make_shared<LastErrorLine>();
    auto output = std::make_shared<ErrorLineSink>(held_logs_, try_error_line_);
    try_output_ = output;
    recheck_core(commands_);
    // The keeper is awaited on the start queue, never on the window's thread.
    start_core_later(std::move(output), state, mode, args, &core_start_queue_, observer,
                     supervisor_.get(), std::move(done));
  };
  hooks.last_error_line = [this](std::function<void(std::optional<std::string>)> then) {
    when_try_output_read(std::move(then), kLastWordsChecks);
  };
  return hooks;
}

void AppShell::when_try_output_read(std::function<void(std::optional<std::string>)> then,
                                    int checks_left) {
  // The core has ended, but its readers may not have passed its last lines on yet.
  if (try_output_.expired() || checks_left <= 0) {
    then(try_error_line_ ? try_error_line_->get() : std::nullopt);
    return;
  }
  last_words_timer_ =
      loop_.run_after(kLastWordsCheck, [this, then = std::move(then), checks_left]() mutable {
        when_try_output_read(std::move(then), checks_left - 1);
      });
}

void AppShell::connect_at_start() {
  // A core taken over at start-up is the connection already.
  if (took_over_core_) return;
  SettingsStore* settings = commands_.settings;
  // The connection to make, and whether its auth key is kept.
  using Planned = std::optional<std::pair<RememberedConnection, bool>>;
  on_files_queue<Planned>(
      commands_,
      [settings]() -> Planned {
        if (!settings->switch_on(kConnectAtStart)) return std::nullopt;
        const auto connection = settings->remembered();
        if (!connection) return std::nullopt;
        return std::make_pair(*connection, settings->switch_on(kRememberAuthKey));
      },
      [this](Planned planned) {
        if (planned) connect_with(planned->first, planned->second);
      });
}

void AppShell::connect_with(const RememberedConnection& remembered, bool key_kept) {
  const auto connection = std::make_shared<RememberedConnection>(remembered);
  const auto report = [reconnector = reconnector_](Reply reply) {
    if (reply.ok) return;
    const std::string text = "Connect at start failed: " + reply.failure_text();
    std::fprintf(stderr, "%s: %s\n", std::string(kProgramName).c_str(), text.c_str());
    reconnector->report_failure(text);
  };
  if (connection->mode == "server") {
    const nlohmann::json args = {{"listen", connection->listen},
                                 {"tunIp", connection->tun_ip},
                                 {"keysFile", connection->keys_file},
                                 {"nat", connection->nat}};
    dispatch(commands_, "start_server", args, report);
    return;
  }
  if (!key_kept) return;
  auth_keys_.lookup(connection->server, [this, connection, report](auto found) {
    // Without the key nothing can start: said like a failed start. With no
    // keyring yet (it may start after the panel), one more try follows when a
    // Secret Service appears.
    if (!found) {
      connect_waits_for_keyring_ = true;
      return report(Reply::failure(found.error()));
    }
    if (!found.value())
      return report(Reply::failure("no auth key is kept for " + connection->server));
    const nlohmann::json args = {{"server", connection->server},
                                 {"authKey", *found.value()},
                                 {"fullTunnel", connection->full_tunnel}};
    dispatch(commands_, "start_client", args, report);
  });
}

void AppShell::open(GtkApplication* application, bool show) {
  application_ = application;
  window_ = make_window();
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<AppShell*>(self);
                     shell->events_->attach(nullptr);
                     shell->view_ = nullptr;
                     shell->window_ = nullptr;
                     g_application_quit(G_APPLICATION(shell->application_));
                   }),
                   this);
  presence_->attach_window(GTK_WINDOW(window_), [this] { present(); });
  save_dialog_.attach_window(GTK_WINDOW(window_));
  // The window belongs to the application, which runs as long as it exists,
  // shown or not.
  gtk_window_set_application(GTK_WINDOW(window_), application_);
  if (show) present();
  opened_ = true;
  if (searched_kept_core_) connect_at_start();
}

void AppShell::make_page() {
  web_context_ = make_web_context();
  GObjectPtr<WebKitUserContentManager> content = make_content_manager();
  GObjectPtr<WebKitSettings> settings = make_settings();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                       "user-content-manager", content.get(), "settings",
                                       settings.get(), "is-controlled-by-automation",
                                       automation_ ? TRUE : FALSE, nullptr));
  bridge_->connect(content.get(), view_);
  events_->attach(view_);
  connect_view_signals();
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, context_.start_url.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
}

void AppShell::finish_stop() {
  reconnector_->cancel();
  if (!supervisor_->stopping()) return;
  // The stop's own timer and end watch run on the main loop, which the
  // application no longer runs.
  bool waited_enough = false;
  const LoopSourcePtr limit = loop_.run_after(CoreSupervisor::kStopGrace + kKilledCoreWait,
                                              [&waited_enough] { waited_enough = true; });
  while (supervisor_->stopping() && !waited_enough) g_main_context_iteration(nullptr, TRUE);
}

void AppShell::present() {
  if (!window_) return;
  if (!view_) make_page();
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

Reply AppShell::status() {
  Reply reply = dispatch(commands_, "get_status", nlohmann::json::object());
  if (reply.ok) reply.json = command_line_status(reply.json, reconnector_->reconnect_in_secs());
  return reply;
}

GObjectPtr<WebKitWebContext> AppShell::make_web_context() {
  // The web view's per-user data and cache directories are named after the
  // application identifier.
  const std::string& id = context_.application_id;
  g_autofree char* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
  g_autofree char* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
  GObjectPtr<WebKitWebsiteDataManager> data(WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir,
                   "base-cache-directory", cache_dir, nullptr)));
  GObjectPtr<WebKitWebContext> web_context(
      webkit_web_context_new_with_website_data_manager(data.get()));
  register_asset_scheme(web_context.get(), context_.assets);
#ifdef TARNO_AUTOMATION
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
    g_signal_connect(web_context.get(), "automation-started",
                     G_CALLBACK(&AppShell::on_automation_started), this);
  }
#endif
  return web_context;
}

GObjectPtr<WebKitUserContentManager> AppShell::make_content_manager() {
  // The page API goes into the top frame of our own origin only.
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  const std::string api(page_api_script());
  WebKitUserScript* script =
      webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);
  return content;
}

GObjectPtr<WebKitSettings> AppShell::make_settings() {
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), TRUE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings.get(), TRUE);
  // The page draws nothing that needs the GPU. Composited (GL, DMA-BUF)
  // rendering costs the web process about 60 MiB more and looks the same.
  webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

GtkWidget* AppShell::make_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), context_.window_title.c_str());
  gtk_window_set_role(GTK_WINDOW(window), context_.window_label.c_str());
  gtk_widget_set_name(window, context_.window_label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), context_.window_width, context_.window_height);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
  GObjectPtr<GdkPixbuf> icon(icon_pixbuf(*context_.icon));
  gtk_window_set_icon(GTK_WINDOW(window), icon.get());
  return window;
}

void AppShell::connect_view_signals() {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&AppShell::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&AppShell::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(&AppShell::on_web_process_terminated), this);
  // window.close() from the page, and a driver's quit, end the program.
  g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
}

gboolean AppShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  // The view and its frames load nothing but the application origin, and
  // open no windows.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (!on_our_origin(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void AppShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<AppShell*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // A new page starts without subscriptions.
    self->listeners_.clear();
    self->events_->set_page_ready(false);
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    self->events_->set_page_ready(true);
  }
}

void AppShell::on_web_process_terminated(WebKitWebView* view,
                                         WebKitWebProcessTerminationReason reason, gpointer data) {
  // Only a quit we asked for leaves the window without its page.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* self = static_cast<AppShell*>(data);
  // The dead page's subscriptions and pending events go with it; a running
  // core is left alone, and the new page learns its state as at start-up.
  self->listeners_.clear();
  self->events_->set_page_ready(false);
  if (!self->crash_budget_.allows_reload_after_death(PageCrashBudget::Clock::now())) {
    self->show_fallback();
    return;
  }
  webkit_web_view_load_uri(view, self->context_.start_url.c_str());
}

void AppShell::show_fallback() {
  if (fallback_ || !window_ || !view_) return;
  std::fprintf(stderr, "%s: the page stopped 3 times within a minute; not reloading it\n",
               std::string(kProgramName).c_str());
  parked_view_ = GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref(view_)));
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_container_set_border_width(GTK_CONTAINER(box), 24);
  GtkWidget* label = gtk_label_new(std::string(kPageGaveUpText).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  GtkWidget* reload = gtk_button_new_with_label(std::string(kPageReloadLabel).c_str());
  gtk_widget_set_halign(reload, GTK_ALIGN_CENTER);
  g_signal_connect_swapped(
      reload, "clicked", G_CALLBACK(+[](AppShell* shell) { shell->reload_from_fallback(); }), this);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), reload, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  gtk_widget_show_all(box);
  fallback_ = box;
}

void AppShell::reload_from_fallback() {
  if (!fallback_ || !window_) return;
  gtk_widget_destroy(fallback_);
  fallback_ = nullptr;
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  parked_view_ = GObjectPtr<WebKitWebView>();
  gtk_widget_show(GTK_WIDGET(view_));
  crash_budget_.reset();
  webkit_web_view_load_uri(view_, context_.start_url.c_str());
}

#ifdef TARNO_AUTOMATION
void AppShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer data) {
  auto* self = static_cast<AppShell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->context_.product_name.c_str());
  webkit_application_info_set_version(info, kVersionMajor, kVersionMinor, kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver drives the one existing view.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer shell) -> WebKitWebView* {
                     return static_cast<AppShell*>(shell)->view_;
                   }),
                   self);
}
#endif

std::string AppShell::title() const {
  const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
  return t ? t : "";
}

int AppShell::inner_width() const {
  return view_ ? gtk_widget_get_allocated_width(GTK_WIDGET(view_)) : 0;
}

int AppShell::inner_height() const {
  return view_ ? gtk_widget_get_allocated_height(GTK_WIDGET(view_)) : 0;
}

bool AppShell::is_maximized() const {
  return window_ && gtk_window_is_maximized(GTK_WINDOW(window_));
}

void AppShell::toggle_maximize() {
  if (!window_) return;
  if (gtk_window_is_maximized(GTK_WINDOW(window_)))
    gtk_window_unmaximize(GTK_WINDOW(window_));
  else
    gtk_window_maximize(GTK_WINDOW(window_));
}

}  // namespace tarno
