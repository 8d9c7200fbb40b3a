// tarno-gui: the control panel's entry point.
#include <glib.h>
#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/app_context.h"
#include "files/rewrite_journal.h"
#include "settings/config_paths.h"
#include "settings/settings_store.h"
#include "shell/desktop_app.h"
#include "text/nul_character.h"
#include "text/os_error.h"
#include "vpn/vpn_state.h"

namespace {

constexpr int kStartupFailure = 101;
constexpr size_t kStartupStack = 8 * 1024 * 1024;

struct StartupJob {
  std::optional<tarno::AppContext> context;
  std::string fault;
};

void* build_context(void* data) {
  auto* job = static_cast<StartupJob*>(data);
  try {
    job->context = tarno::build_app_context();
  } catch (const std::exception& e) {
    job->fault = e.what();
  }
  return nullptr;
}

// Builds the application context on its own thread with an 8 MiB stack.
// Returns false after printing the failure.
bool build_on_startup_thread(StartupJob* job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStartupStack);
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, &build_context, job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                 tarno::os_error_text(err).c_str());
    return false;
  }
  pthread_join(thread, nullptr);
  if (!job->context) {
    std::fprintf(stderr, "%s\nthe generated application context failed during creation\n",
                 job->fault.c_str());
    return false;
  }
  return true;
}

// The settings of this user: the settings file and the autostart entry, which
// starts this same program.
tarno::SettingsStore make_settings_store(const std::string& application_id) {
  const std::filesystem::path home = tarno::config_home(&std::getenv);
  tarno::SettingsStore::Paths paths;
  if (!home.empty()) {
    paths.settings_file = tarno::settings_file_path(home, application_id);
    paths.autostart_file = tarno::autostart_file_path(home, application_id);
  }
  paths.system_autostart_files = tarno::system_autostart_files(&std::getenv, application_id);
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  // A path the entry cannot hold falls back to the program's name on PATH.
  tarno::AutostartEntry entry = tarno::autostart_entry_for(
      std::string(tarno::kWindowTitle), "Start the tarno VPN panel at login", application_id,
      error ? std::string() : program.string(), tarno::kProgramName);
  return tarno::SettingsStore(std::move(paths), std::move(entry), [](const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", std::string(tarno::kProgramName).c_str(), line.c_str());
  });
}

bool wants_automation([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef TARNO_AUTOMATION
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) return true;
#endif
  return false;
}

// Freed memory goes back to the system instead of staying with the process:
// a flood of core output passes through many large buffers and through the
// reader threads' own pools. Settings glibc refuses keep its defaults, which
// only cost memory.
void tune_allocator() {
  // Large buffers get their own mappings, returned when freed; a fixed
  // threshold keeps glibc from raising it after the first large free.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Reader threads come and go; a few shared pools are enough.
  mallopt(M_ARENA_MAX, 2);
}

// The value of --display (either form), which the web process must see as
// DISPLAY too: it opens the display itself from its environment.
std::optional<std::string> display_option(int argc, char** argv) {
  constexpr std::string_view kOption = "--display";
  std::optional<std::string> value;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == kOption && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.starts_with(kOption) && arg.size() > kOption.size() &&
               arg[kOption.size()] == '=') {
      value = std::string(arg.substr(kOption.size() + 1));
    }
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();
  if (const std::optional<std::string> display = display_option(argc, argv);
      display && !display->empty()) {
    setenv("DISPLAY", display->c_str(), 1);
  }
  const bool automation = wants_automation(argc, argv);
  // WebKit opens a TCP inspector port whenever one of these is set.
  if (!automation) {
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }

  // The managed state lives for the whole run; reader threads never touch it.
  auto state = std::make_unique<tarno::StateMutex>();

  StartupJob job;
  if (!build_on_startup_thread(&job)) return kStartupFailure;

  // The command's name while the options are parsed (--help shows it); the
  // application then takes its identifier as the name, which the window's
  // Wayland app id and X11 class follow, so a launcher matches the two.
  const std::string& application_id = job.context->application_id;
  g_set_prgname(std::string(tarno::kProgramName).c_str());
  g_set_application_name(std::string(tarno::kShownName).c_str());

  // A keys file whose rewrite in place was cut short by a crash gets its old
  // content back before anything reads it.
  tarno::restore_interrupted_rewrites();

  tarno::SettingsStore settings = make_settings_store(application_id);
  tarno::run_desktop_app(*job.context, *state, settings, argc, argv);
}
