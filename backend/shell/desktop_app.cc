#include "shell/desktop_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/identity.h"
#include "core_access/core_check.h"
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
     "Stop the VPN core of the running panel, then exit", nullptr},
    {kStatus, 0, 0, G_OPTION_ARG_NONE, nullptr,
     "Print the VPN status of the running panel as JSON, then exit", nullptr},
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
        "              (skipped when another user could change them), else tarno on "
        "PATH\n";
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
      return self->answer_without_panel(has(options, kDisconnect), has(options, kStatus));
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
      self->answer(command_line, disconnect, status);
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

  void answer(GApplicationCommandLine* command_line, bool disconnect, bool status) {
    if (!shell_) {
      // The instance this start looked for ended meanwhile.
      if (disconnect)
        g_application_command_line_print(command_line, "%s\n", not_running_text().c_str());
      if (status)
        g_application_command_line_print(command_line, "%s\n", stopped_status_text().c_str());
      return;
    }
    CommandLinePtr kept = keep(command_line);
    auto print_status = [this, kept, status] {
      if (!status || !shell_) return;
      const Reply reply = shell_->status();
      if (reply.ok) {
        g_application_command_line_print(kept.get(), "%s\n", reply.json.c_str());
      } else {
        g_application_command_line_printerr(kept.get(), "%s\n", reply.failure_text().c_str());
        g_application_command_line_set_exit_status(kept.get(), 1);
      }
    };
    if (!disconnect) {
      print_status();
      return;
    }
    // The starting process waits until `kept` goes, after the stop's reply.
    shell_->disconnect([kept, print_status](const Reply& reply) {
      if (!reply.ok) {
        g_application_command_line_printerr(kept.get(), "Disconnect failed: %s\n",
                                            reply.failure_text().c_str());
        g_application_command_line_set_exit_status(kept.get(), 1);
      }
      print_status();
    });
  }

  const AppContext& context_;
  StateMutex& state_;
  SettingsStore& settings_;
  std::unique_ptr<AppShell> shell_;
  GObjectPtr<GDBusConnection> bus_;  // the session bus the application uses, if any
};

}  // namespace

void run_desktop_app(const AppContext& context, StateMutex& state, SettingsStore& settings,
                     int argc, char** argv) {
  DesktopApp app(context, state, settings);
  app.run(argc, argv);
}

}  // namespace tarno
