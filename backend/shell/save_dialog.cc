/*
 * Gets a path for saving and returns it as a string, or nullopt when there is none to use. The
 * call blocks until the dialog is closed; an automation build can answer from the environment
 * before any GTK object is made.
 */
#include "shell/save_dialog.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "shell/gobject_ptr.h"

namespace tarno {

std::optional<std::string> SaveDialog::choose_save_path(std::string_view suggested_name) {
#ifdef TARNO_AUTOMATION
  if (const char* path = std::getenv("TARNO_AUTOMATION_SAVE_PATH")) {
    if (*path == '\0') return std::nullopt;
    return std::string(path);
  }
#endif
  GObjectPtr<GtkFileChooserNative> dialog(gtk_file_chooser_native_new(
      "Save Log", parent_, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel"));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // The temporary string supplies the NUL-terminated copy GTK needs, since a string_view need not
  // end in one.
  gtk_file_chooser_set_current_name(chooser, std::string(suggested_name).c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get()));
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  // GTK hands over a newly allocated string, which g_free must release.
  const std::unique_ptr<char, decltype(&g_free)> file(gtk_file_chooser_get_filename(chooser),
                                                      &g_free);
  if (!file) return std::nullopt;  // not a local file: nothing this program can write
  return std::string(file.get());
}

}  // namespace tarno
