/*
 * Shows connection status on the desktop through a tray icon and notifications. Status and
 * reconnection reports may come from other threads, so each is copied into a task for the main
 * loop, where the tray, notifier, window and countdown are used. Those tasks hold a weak pointer
 * and do nothing once the object is gone. The menu goes the other way: its actions raise or
 * destroy the window, or dispatch stop_vpn. Window and commands must be attached first; until then
 * those actions do nothing.
 */
#include "shell/desktop_presence.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>

#include "app/identity.h"
#include "commands/command_table.h"
#include "presence/core_ended_text.h"
#include "presence/icon_dir.h"
#include "shell/session_bus_queries.h"

namespace tarno {
namespace {

using Task = std::function<void()>;

// Runs `task` on the main loop, whichever thread asks; tasks run in the order
// asked.
void run_on_main_loop(Task task) {
  // From release() on the idle source owns the task: its destroy notify deletes it after the run,
  // or without one if the source is removed first.
  auto owned = std::make_unique<Task>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned.release(),
      [](gpointer data) { std::unique_ptr<Task> adopt(static_cast<Task*>(data)); });
}

GObjectPtr<GDBusConnection> session_bus() {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (raw) g_error_free(raw);
  return bus;
}

std::optional<std::filesystem::path> icon_dir_of_this_program() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return find_tray_icon_dir(program);
}

}  // namespace

std::shared_ptr<DesktopPresence> DesktopPresence::create(AppHandle events, StateMutex& state) {
  // Shared ownership comes first: without it weak_from_this() locks to nothing and the posted
  // tasks would do nothing.
  auto presence = std::make_shared<DesktopPresence>(std::move(events), state);
  presence->start_on_desktop();
  return presence;
}

DesktopPresence::DesktopPresence(AppHandle events, StateMutex& state)
    : events_(std::move(events)), state_(state) {}

DesktopPresence::~DesktopPresence() {
  // GObject holds the address of window_ and would write null into freed memory if the window
  // outlived this object.
  if (window_)
    g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

void DesktopPresence::start_on_desktop() {
  // Without a bus the tray and notification libraries would only complain.
  // With one, holding it keeps the libraries on this same connection.
  bus_ = session_bus();
  if (!bus_) {
    warn_once("no D-Bus session bus, so no status icon and no desktop notifications");
    return;
  }
  const auto icon_dir = icon_dir_of_this_program();
  if (!icon_dir) warn_once("the status icon's pictures are missing");
  // Missing pictures do not stop the setup: the notifier takes an empty path as no picture.
  const std::string dir = icon_dir ? icon_dir->string() : "";
  const std::string disconnected_icon =
      icon_dir ? (*icon_dir / (std::string(kDisconnectedIconName) + ".png")).string() : "";

  // The tray, and so its menu, lives no longer than this object.
  tray_ = std::make_unique<StatusTray>(
      dir,
      StatusTray::Actions{[this] { show_window(); }, [this] { disconnect(); }, [this] { quit(); }});
  notifier_ = std::make_unique<DesktopNotifier>(disconnected_icon);
}

void DesktopPresence::attach_window(GtkWindow* window, std::function<void()> show) {
  window_ = window;
  show_window_ = std::move(show);
  // Nulls window_ when the window goes, so the checks elsewhere work without holding a reference.
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

void DesktopPresence::attach_commands(const CommandContext* commands, EventLoop* loop) {
  commands_ = commands;
  loop_ = loop;
}

void DesktopPresence::core_started(std::string_view mode, std::span<const std::string>) {
  // `mode` is a view that may not outlast this call, so the task carries its own string.
  run_on_main_loop([weak = weak_from_this(), mode = std::string(mode)] {
    if (auto self = weak.lock()) self->show_status(mode);
  });
}

void DesktopPresence::core_stopped() {
  run_on_main_loop([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->show_status(std::nullopt);
  });
}

void DesktopPresence::core_ended(std::string_view mode, std::optional<int> wait_status) {
  run_on_main_loop([weak = weak_from_this(), mode = std::string(mode), wait_status] {
    if (auto self = weak.lock()) {
      self->show_status(std::nullopt);
      self->notify(core_ended_text(mode, wait_status));
    }
  });
}

void DesktopPresence::show_status(std::optional<std::string> mode) {
  if (tray_) tray_->show(status_view(mode));
}

void DesktopPresence::reconnect_waiting(MonotonicClock::time_point due,
                                        const std::optional<DropNotice>& notice) {
  run_on_main_loop([weak = weak_from_this(), due, notice] {
    auto self = weak.lock();
    if (!self) return;
    self->reconnect_due_ = due;
    self->show_countdown();
    if (notice) {
      // Counted when the task runs, not when it was posted. A due time already past gives 0, not a
      // negative number cast to a huge unsigned one.
      const auto left = std::chrono::ceil<std::chrono::seconds>(due - MonotonicClock::now());
      self->notify(core_dropped_text(notice->mode, notice->wait_status,
                                     static_cast<std::uint64_t>(std::max<long>(left.count(), 0))));
    }
  });
}

void DesktopPresence::reconnect_over() {
  run_on_main_loop([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the status is shown, so no later tick puts the countdown back on the icon.
    self->reconnect_due_.reset();
    self->countdown_.reset();
    self->show_status(std::nullopt);  // a start that ended the wait says so next
  });
}

void DesktopPresence::connection_failed(const std::string& text, bool notify_when_shown) {
  // Queued first, so the icon leaves the countdown before the failure is notified.
  reconnect_over();
  tell_failure(text, notify_when_shown);
}

void DesktopPresence::tell_failure(const std::string& text, bool even_when_shown) {
  run_on_main_loop([weak = weak_from_this(), text, even_when_shown] {
    auto self = weak.lock();
    if (!self) return;
    const bool shown = self->window_ && gtk_widget_get_visible(GTK_WIDGET(self->window_));
    if (even_when_shown || !shown) self->notify(failure_notice_text(text));
  });
}

void DesktopPresence::show_countdown() {
  // Keeps a new due time from leaving two chains of ticks. A tick may drop its own source here,
  // since run_once moves the callback out before running it.
  countdown_.reset();
  if (!reconnect_due_) return;
  const auto left =
      std::chrono::ceil<std::chrono::seconds>(*reconnect_due_ - MonotonicClock::now());
  if (tray_)
    tray_->show(reconnecting_view(static_cast<std::uint64_t>(std::max<long>(left.count(), 0))));
  // At 0 the ticking ends, and the icon keeps that number until another status replaces it.
  if (!loop_ || left.count() <= 0) return;
  // Again when the shown number changes.
  const auto next = *reconnect_due_ - std::chrono::seconds(left.count() - 1);
  // With 4.3 s left the icon shows 5, `next` is 4 s before the due time and the delay is 300 ms;
  // the next pass shows 4. Rounding up keeps the tick from coming just early and showing 5 again.
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(next - MonotonicClock::now());
  // `next` may have passed by now, and run_after casts the delay to unsigned, where a negative one
  // would become a wait of weeks.
  countdown_ =
      loop_->run_after(std::max(delay, std::chrono::milliseconds(1)), [this] { show_countdown(); });
}

void DesktopPresence::notify(const NotificationText& text) {
  if (!notifier_) return;
  // The outcome arrives in a later idle call, which may still be pending when this object goes.
  notifier_->show_disconnected(text, [weak = weak_from_this()](DesktopNotifier::Outcome failure) {
    auto self = weak.lock();
    if (self && failure) self->warn_once("no desktop notification (" + *failure + ")");
  });
}

bool DesktopPresence::tray_host_present() const {
  // tray_ is made only with a bus, so bus_ is not null here.
  return tray_ && status_notifier_host_registered(bus_.get());
}

void DesktopPresence::disconnect(std::function<void(const Reply&)> done) {
  // The page's own command in the shell's context, so the page hears
  // "vpn-status" and a reconnection ends as with the page's Disconnect; it
  // answers once the core has ended, and the loop runs on meanwhile.
  if (!commands_) return;
  // Captures `done` but not this object, so a late reply still reaches its caller.
  dispatch(*commands_, "stop_vpn", nlohmann::json::object(), [done](Reply reply) {
    if (done) {
      done(reply);
    } else if (!reply.ok) {
      std::fprintf(stderr, "%s: Disconnect failed: %s\n", std::string(kProgramName).c_str(),
                   reply.failure_text().c_str());
    }
  });
}

void DesktopPresence::show_window() {
  if (window_ && show_window_) show_window_();
}

void DesktopPresence::quit() {
  // Exactly what closing the window does.
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
}

void DesktopPresence::warn_once(const std::string& why) {
  // One flag for all reasons: after a line about missing pictures, a failed notification goes
  // unreported.
  if (warned_) return;
  warned_ = true;
  std::string line = why;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(stderr, "%s: %s\n", std::string(kProgramName).c_str(), line.c_str());
}

}  // namespace tarno
