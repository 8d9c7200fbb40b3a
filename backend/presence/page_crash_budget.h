#pragma once

#include <chrono>
#include <deque>
#include <string_view>

namespace tarno {

// Whether the window reloads its page after the page's web process died: yes
// after each death, until `kMaxDeaths` deaths fall within `kWindow`; then
// the window shows a plain fallback until the user asks for a reload, which
// starts the count again. Free of GTK; the time is passed in.
class PageCrashBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxDeaths = 3;
  static constexpr std::chrono::seconds kWindow{60};

  // A death at `now`: true when the page may be reloaded, false when this
  // death uses up the budget.
  bool allows_reload_after_death(Clock::time_point now);
  // The user asked for the page again.
  void reset() { deaths_.clear(); }

 private:
  std::deque<Clock::time_point> deaths_;  // within the window, oldest first
};

// The fallback's texts.
inline constexpr std::string_view kPageGaveUpText =
    "The window's page stopped working 3 times within a minute, so it is not loaded again "
    "by itself. The VPN, the status icon and the notifications go on working.";
inline constexpr std::string_view kPageReloadLabel = "Reload";

}  // namespace tarno
