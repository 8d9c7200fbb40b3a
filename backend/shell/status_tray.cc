/*
 * Builds a tray menu and an indicator once, then updates both in place from each StatusView. The
 * menu comes first because the indicator is given it, and the constructor ends by showing the view
 * for an absent status. A click travels from the GTK signal through a pointer into actions_ to the
 * stored function.
 */
#include "shell/status_tray.h"

#include "app/identity.h"

namespace tarno {
namespace {

void add_to_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool present = false;
  // The match is on the exact string, so a directory already listed is not added twice.
  for (gint i = 0; i < count && !present; ++i) present = dir == path[i];
  g_strfreev(path);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

// A new menu has a floating reference; sinking it gives menu_ a reference of its own to release.
StatusTray::StatusTray(const std::string& icon_dir, Actions actions)
    : actions_(std::move(actions)), menu_(GTK_MENU(g_object_ref_sink(gtk_menu_new()))) {
  const MenuLabels labels = menu_labels();
  // The label stays empty until show() fills it in; with no action, no handler is connected.
  status_item_ = add_item("", nullptr);
  gtk_widget_set_sensitive(status_item_, FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), gtk_separator_menu_item_new());
  GtkWidget* show_item = add_item(labels.show_window, &actions_.show_window);
  disconnect_item_ = add_item(labels.disconnect, &actions_.disconnect);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), gtk_separator_menu_item_new());
  add_item(labels.quit, &actions_.quit);
  gtk_widget_show_all(GTK_WIDGET(menu_.get()));

  const StatusView initial = status_view(std::nullopt);
  const std::string id(kProgramName);
  // The library's fallback icon (no StatusNotifierItem watcher on the bus)
  // looks for `icon_dir` in the default theme's search path and reads past
  // the end of that list when it is missing; putting it there first keeps
  // that search inside the list.
  if (!icon_dir.empty()) add_to_icon_search_path(icon_dir);
  indicator_.reset(app_indicator_new_with_path(id.c_str(), initial.icon_name.c_str(),
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                               icon_dir.empty() ? nullptr : icon_dir.c_str()));
  app_indicator_set_menu(indicator_.get(), menu_.get());
  // A middle click on the icon shows the window.
  app_indicator_set_secondary_activate_target(indicator_.get(), show_item);
  // show() uses status_item_, disconnect_item_ and indicator_, so it can run only once all three
  // are set.
  show(initial);
  app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
}

// `action` is kept as a bare pointer and must outlive the item. The constructor passes members of
// actions_, which is declared before menu_ and so destroyed after it. The function is looked up at
// the click, and an empty one does nothing.
GtkWidget* StatusTray::add_item(const std::string& label, std::function<void()>* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  if (action) {
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer run) {
                       const auto& act = *static_cast<std::function<void()>*>(run);
                       if (act) act();
                     }),
                     action);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), item);
  return item;
}

void StatusTray::show(const StatusView& view) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), view.status_line.c_str());
  gtk_widget_set_sensitive(disconnect_item_, view.can_disconnect);
  app_indicator_set_icon_full(indicator_.get(), view.icon_name.c_str(), view.status_line.c_str());
  app_indicator_set_title(indicator_.get(), view.title.c_str());
}

}  // namespace tarno
