#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <string>

#include "presence/status_view.h"
#include "shell/gobject_ptr.h"

namespace tarno {

// The status icon in the desktop's tray (a StatusNotifierItem, or the
// library's fallback where the desktop has only an older tray) and its menu:
// a status line, then "Show", "Disconnect" and "Quit". Main thread only.
class StatusTray {
 public:
  struct Actions {
    std::function<void()> show_window;
    std::function<void()> disconnect;
    std::function<void()> quit;
  };

  // `icon_dir` holds the pictures named by the views; empty when there are
  // none, and the desktop then shows its own stand-in.
  StatusTray(const std::string& icon_dir, Actions actions);
  StatusTray(const StatusTray&) = delete;
  StatusTray& operator=(const StatusTray&) = delete;
  ~StatusTray() = default;

  void show(const StatusView& view);

 private:
  GtkWidget* add_item(const std::string& label, std::function<void()>* action);

  Actions actions_;
  GObjectPtr<GtkMenu> menu_;
  GObjectPtr<AppIndicator> indicator_;
  GtkWidget* status_item_ = nullptr;      // owned by menu_
  GtkWidget* disconnect_item_ = nullptr;  // owned by menu_
};

}  // namespace tarno
