#include "shell/desktop_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/identity.h"
#include "core_access/core_check.h"
#include "keeper/panel_socket.h"
#include "keeper/socket_dir.h"
#include "locator/tarno_bin.h"
#include "presence/command_line_status.h"
#include "shell/app_shell.h"
#include "shell/gobject_ptr.h"
#include "shell/session_bus_queries.h"
#include "vpn/core_keeping.h"
#include "vpn/kept_core_command.h"

namespace tarno {
namespace {

constexpr int kStartupFailure = 101;

// The options; GApplication adds --help.
constexpr const char* kHidden = "hidden";
constexpr const char* kDisconnect = "disconnect";
constexpr const char* kStatus = "status";
constexpr const char* kVersionOption = "version";
constexpr const char* kCheckCore = "check-core";
constexpr const char* kAutomation = "automation";

const GOptionEntry kOptions[] = {
    {kHidden, 0, 0, G_OPTION_ARG_NONE, nullptr,
     "Start with only the status icon (the window opens anyway when no tray shows the icon)",
     nullptr},
    {kDisconnect, 0, 0, G_OPTION_ARG_NONE, nullptr,
     "Stop the running VPN core (the panel's, or one a keeper holds), then exit", nullptr},
    {kStatus, 0, 0, G_OPTION_ARG_NONE, nullptr,
     "Print the VPN status (of the panel, or of a kept core) as JSON, then exit", nullptr},
    {kVersionOption, 0, 0, G_OPTION_ARG_NONE, nullptr, "Print the name and version, then exit",
     nullptr},
    {kCheckCore, 0, 0, G_OPTION_ARG_NONE, nullptr,
     "Print which core runs and whether it can create its tunnel device (exit status 1 when "
     "not), then exit",
     nullptr},
#ifdef TARNO_AUTOMATION
    {kAutomation, 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, nullptr,
     "Let WebDriver drive the window", nullptr},
#endif
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

constexpr const char* kHelpEnd =
    "\n"
    "Exit status:\n"
    "  0    success\n"
    "  1    a command-line request failed, or an option was not understood\n"
    "  101  the program could not start\n"
    "\n"
    "See tarno-gui(1) for the settings, the files and the core's privilege.";

// Below the options in --help, in the order the core is looked for; the
// manual page says the rest.
std::string help_description() {
  const std::vector<std::string> builds = development_builds();
  std::string text = "Environment:\n";
  if (builds.empty()) {
    text += "  TARNO_BIN   the tarno core program to run, instead of the one found on PATH\n";
  } else {
    text += "  TARNO_BIN   the tarno core program to run; when unset, the newer of\n";
    for (const std::string& build : builds) text += "              " + build + "\n";
    text +=
        "              (skipped when another user could change them, the interpreter\n"
        "              of one that is a script, or the loader or a library folder of\n"
        "              one that is an ELF program), else tarno on PATH\n";
  }
  return text + kHelpEnd;
}

bool has(GVariantDict* options, const char* name) { return g_variant_dict_contains(options, name); }

std::string not_running_text() { return std::string(kProgramName) + " is not running"; }

std::string stopped_status_text() {
  return command_line_status(status_json(VpnStatus{}), std::nullopt);
}

// Owns the GApplicationCommandLine of a start that waits for a reply; the
// starting process exits when the last reference goes.
struct CommandLineUnref {
  void operator()(GApplicationCommandLine* c) const { g_object_unref(c); }
};
using CommandLinePtr = std::shared_ptr<GApplicationCommandLine>;

CommandLinePtr keep(GApplicationCommandLine* command_line) {
  return CommandLinePtr(G_APPLICATION_COMMAND_LINE(g_object_ref(command_line)), CommandLineUnref{});
}

// Where the answer to a command line goes: back through the application (a
// session bus found this panel) or through the panel's socket. The starting
// process has it all once the last reference goes.
class CommandLineReply {
 public:
  virtual ~CommandLineReply() = default;
  virtual void print(const std::string& line) = 0;
  virtual void printerr(const std::string& line) = 0;
  virtual void fail() = 0;  // exit status 1
};
using ReplyPtr = std::shared_ptr<CommandLineReply>;

class BusReply : public CommandLineReply {
 public:
  explicit BusReply(GApplicationCommandLine* command_line) : command_line_(keep(command_line)) {}
  void print(const std::string& line) override {
    g_application_command_line_print(command_line_.get(), "%s\n", line.c_str());
  }
  void printerr(const std::string& line) override {
    g_application_command_line_printerr(command_line_.get(), "%s\n", line.c_str());
  }
  void fail() override { g_application_command_line_set_exit_status(command_line_.get(), 1); }

 private:
  CommandLinePtr command_line_;
};

class SocketReply : public CommandLineReply {
 public:
  explicit SocketReply(UniqueFd conn) : conn_(std::move(conn)) {}
  ~SocketReply() override { send_panel_answer(conn_.get(), answer_); }
  void print(const std::string& line) override { answer_.out += line + "\n"; }
  void printerr(const std::string& line) override { answer_.err += line + "\n"; }
  void fail() override { answer_.exit_status = 1; }

 private:
  UniqueFd conn_;
  PanelAnswer answer_;
};

// Without a session bus: the panel of this user that answers on its socket
// (the one holding a core, when several run) answers the command line here.
// nullopt when no panel listens, or when none holds a core but a keeper
// does (its panel has gone while another panel ran): the keeper is asked.
std::optional<int> ask_panel_without_bus(const std::string& dir, const PanelQuestion& question) {
  const std::vector<std::string> sockets = panel_sockets(dir);
  const auto ask = [](const std::string& path, const PanelQuestion& q, int answer_ms, bool* stale) {
    Result<PanelAnswer> answer =
        ask_panel(path, ::geteuid(), q, stale, deadline_in(kPanelAcceptMs), deadline_in(answer_ms));
    // A panel that is gone left its socket behind.
    if (*stale) ::unlink(path.c_str());
    return answer;
  };
  std::optional<std::string> target;
  bool holds_core = false;
  for (const std::string& path : sockets) {
    bool stale = false;
    Result<PanelAnswer> status = ask(path, PanelQuestion{false, true}, 2 * kPanelAcceptMs, &stale);
    if (!status) continue;
    if (!target) target = path;
    if (status.value().out.starts_with("{\"running\":true")) {
      target = path;
      holds_core = true;
      break;
    }
  }
  if (!target || (!holds_core && kept_core_status(dir))) return std::nullopt;
  bool stale = false;
  Result<PanelAnswer> answer = ask(*target, question, kPanelAnswerMs, &stale);
  if (stale) return std::nullopt;
  if (!answer) {
    std::fprintf(stderr, "%s: %s\n", std::string(kProgramName).c_str(), answer.error().c_str());
    return 1;
  }
  std::fputs(answer.value().out.c_str(), stdout);
  std::fputs(answer.value().err.c_str(), stderr);
  return answer.value().exit_status;
}

class DesktopApp {
 public:
  DesktopApp(const AppContext& context, StateMutex& state, SettingsStore& settings)
      : context_(context), state_(state), settings_(settings) {}

  [[noreturn]] void run(int argc, char** argv) {
    GObjectPtr<GtkApplication> app(
        gtk_application_new(context_.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    g_application_add_main_option_entries(G_APPLICATION(app.get()), kOptions);
    g_application_set_option_context_summary(
        G_APPLICATION(app.get()),
        "A desktop control panel for the tarno VPN core. Started "
        "again, it raises the window of the panel already running.");
    g_application_set_option_context_description(G_APPLICATION(app.get()),
                                                 help_description().c_str());
    g_signal_connect(app.get(), "handle-local-options", G_CALLBACK(&DesktopApp::on_local_options),
                     this);
    g_signal_connect(app.get(), "command-line", G_CALLBACK(&DesktopApp::on_command_line), this);
    g_signal_connect(app.get(), "activate", G_CALLBACK(&DesktopApp::on_activate), this);
    const int status = g_application_run(G_APPLICATION(app.get()), argc, argv);
    // No command line is answered from here on; its socket goes now, as
    // nothing is destroyed at the exit below.
    if (command_line_watch_ != 0) g_source_remove(command_line_watch_);
    command_line_listener_.reset();
    if (shell_) {
      shell_->finish_stop();
      // The answers to command lines given just now (a --disconnect waiting
      // for that stop) leave before the program ends.
      if (bus_) (void)g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
      shell_->finish_file_work();
    }
    // Nothing else runs at exit: a core still running stays running.
    std::fflush(stdout);
    std::_Exit(status);
  }

 private:
  // In the starting process, before it looks for a running instance.
  static gint on_local_options(GApplication*, GVariantDict* options, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    // The options are parsed (--help names the program by its command); from
    // here on the name is the application identifier, which the window's
    // Wayland app id and X11 class follow.
    g_set_prgname(self->context_.application_id.c_str());
    if (has(options, kVersionOption)) {
      std::printf("%s %s\n", std::string(kProgramName).c_str(), std::string(kVersion).c_str());
      return 0;
    }
    if (has(options, kCheckCore)) {
      // The check needs no panel and no display: it reads the files alone.
      const CoreCheck check = check_core(system_core_check_sources());
      std::fputs(core_check_report(check).c_str(), stdout);
      return check.can_create_tunnel() ? 0 : 1;
    }
    if (has(options, kDisconnect) || has(options, kStatus)) {
      if (self->instance_running()) return -1;  // the running instance answers
      const PanelQuestion question{has(options, kDisconnect), has(options, kStatus)};
      Result<std::string> dir = keeper_socket_dir_or_fallback(std::getenv("XDG_RUNTIME_DIR"),
                                                              self->context_.application_id);
      if (dir) {
        if (std::optional<int> answered = ask_panel_without_bus(dir.value(), question)) {
          return *answered;
        }
      }
      return self->answer_without_panel(question.disconnect, question.status);
    }
    // Only a start that may become the window needs the display.
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "error while running the application: cannot open the display\n");
      return kStartupFailure;
    }
    // Only after gtk_init, which resets the class to the capitalised prgname.
    gdk_set_program_class(self->context_.application_id.c_str());
    return -1;
  }

  // No panel runs: a keeper may still hold a tunnel, which the command line
  // sees and ends all the same.
  int answer_without_panel(bool disconnect, bool status) const {
    Result<std::string> dir =
        keeper_socket_dir_or_fallback(std::getenv("XDG_RUNTIME_DIR"), context_.application_id);
    if (!dir) {
      // Neither folder can be trusted (the fallback may belong to another
      // account): a kept tunnel cannot be seen, so no answer is given.
      std::fprintf(stderr, "%s: cannot look for a tunnel kept while no panel runs: %s\n",
                   std::string(kProgramName).c_str(), dir.error().c_str());
      return 1;
    }
    int exit_status = 0;
    if (disconnect) {
      Result<bool> stopped = disconnect_kept_core(dir.value());
      if (!stopped) {
        std::fprintf(stderr, "Disconnect failed: %s\n", stopped.error().c_str());
        exit_status = 1;
      } else if (!stopped.value()) {
        std::printf("%s\n", not_running_text().c_str());
      }
    }
    if (status) {
      const std::optional<VpnStatus> kept = kept_core_status(dir.value());
      // No panel, so no reconnection is under way.
      const std::string text =
          kept ? command_line_status(status_json(*kept), std::nullopt) : stopped_status_text();
      std::printf("%s\n", text.c_str());
    }
    return exit_status;
  }

  bool instance_running() const {
    GError* error = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (error) g_error_free(error);
    return bus && bus_name_has_owner(bus.get(), context_.application_id);
  }

  // In the running instance, for its own start and for every later one.
  static gint on_command_line(GApplication* app, GApplicationCommandLine* command_line,
                              gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    GVariantDict* options = g_application_command_line_get_options_dict(command_line);
    const bool disconnect = has(options, kDisconnect);
    const bool status = has(options, kStatus);
    if (disconnect || status) {
      self->answer(std::make_shared<BusReply>(command_line), disconnect, status);
      // The handler's return value becomes the exit status: keep the one a
      // stop that failed at once has set. A stop answered later sets its
      // own after this.
      return g_application_command_line_get_exit_status(command_line);
    }
    if (!self->shell_) {
      self->open(GTK_APPLICATION(app), has(options, kHidden), has(options, kAutomation));
    } else if (!has(options, kHidden)) {
      // A start while the panel runs shows the panel that runs.
      self->shell_->present();
    }
    return 0;
  }

  // The desktop activating the panel (its org.freedesktop.Application
  // interface) shows it, as a second start does.
  static void on_activate(GApplication* app, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    if (self->shell_)
      self->shell_->present();
    else
      self->open(GTK_APPLICATION(app), false, false);
  }

  void open(GtkApplication* app, bool hidden, bool automation) {
#ifndef TARNO_AUTOMATION
    automation = false;
#endif
    // A broken settings file is told of now, once, and never fails the start.
    settings_.read();
    // Cores outlive the panel: each gets a keeper, and one a keeper holds is
    // taken over as the shell starts. Only the running panel looks, so a
    // start that hands its command line over prints nothing of it.
    state_.set_keeping(keeping_at_startup(context_.application_id));
    shell_ = std::make_unique<AppShell>(context_, state_, settings_, automation);
    listen_for_command_lines();
    // Held for the run: the application lets go of it as it quits, before
    // the last answers to command lines have left.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app)))
      bus_ = GObjectPtr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(bus)));
    quit_on_signals(app);
    // Hidden only where the status icon can bring the window back.
    shell_->open(app, !(hidden && shell_->tray_host_present()));
  }

  // SIGTERM (the end of a session), Ctrl-C and a hang-up quit as closing the
  // window does, so that a stop under way finishes first; the core itself
  // runs in a session of its own and never gets them. A signal ignored when
  // the program started (nohup) stays ignored.
  static void quit_on_signals(GtkApplication* app) {
    for (const int signum : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction inherited {};
      if (::sigaction(signum, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
        continue;
      g_unix_signal_add(signum, G_SOURCE_FUNC(+[](gpointer application) -> gboolean {
                          g_application_quit(G_APPLICATION(application));
                          return G_SOURCE_CONTINUE;
                        }),
                        app);
    }
  }

  // A command line that no session bus brings here reaches the panel on its
  // socket beside the keepers'.
  void listen_for_command_lines() {
    const std::optional<KeeperSettings>& keeping = state_.keeping();
    if (!keeping || !keeping->socket_dir) return;
    Result<PanelListener> listener = PanelListener::open(*keeping->socket_dir, ::getpid());
    if (!listener) {
      std::fprintf(stderr, "%s: a command line without a session bus cannot reach this panel: %s\n",
                   std::string(kProgramName).c_str(), listener.error().c_str());
      return;
    }
    command_line_listener_.emplace(std::move(listener.value()));
    command_line_watch_ = g_unix_fd_add(command_line_listener_->fd(), G_IO_IN,
                                        &DesktopApp::on_command_line_connection, this);
  }

  static gboolean on_command_line_connection(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return G_SOURCE_CONTINUE;
    // Only this user's, and read within a short bound.
    Result<PanelQuestion> question = read_panel_question(conn.get(), ::geteuid());
    if (question && self->shell_) {
      self->answer(std::make_shared<SocketReply>(std::move(conn)), question.value().disconnect,
                   question.value().status);
    }
    return G_SOURCE_CONTINUE;
  }

  void answer(ReplyPtr reply, bool disconnect, bool status) {
    if (!shell_) {
      // The instance this start looked for ended meanwhile.
      if (disconnect) reply->print(not_running_text());
      if (status) reply->print(stopped_status_text());
      return;
    }
    auto print_status = [this, reply, status] {
      if (!status || !shell_) return;
      const Reply answer = shell_->status();
      if (answer.ok) {
        reply->print(answer.json);
      } else {
        reply->printerr(answer.failure_text());
        reply->fail();
      }
    };
    if (!disconnect) {
      print_status();
      return;
    }
    // The starting process waits until `reply` goes, after the stop's reply.
    shell_->disconnect([reply, print_status](const Reply& stopped) {
      if (!stopped.ok) {
        reply->printerr("Disconnect failed: " + stopped.failure_text());
        reply->fail();
      }
      print_status();
    });
  }

  const AppContext& context_;
  StateMutex& state_;
  SettingsStore& settings_;
  std::unique_ptr<AppShell> shell_;
  GObjectPtr<GDBusConnection> bus_;  // the session bus the application uses, if any
  std::optional<PanelListener> command_line_listener_;
  guint command_line_watch_ = 0;
};

}  // namespace

void run_desktop_app(const AppContext& context, StateMutex& state, SettingsStore& settings,
                     int argc, char** argv) {
  DesktopApp app(context, state, settings);
  app.run(argc, argv);
}

}  // namespace tarno
