#pragma once

#include <gtk/gtk.h>

#include "commands/save_path_chooser.h"

namespace tarno {

// The native "save as" dialog (GtkFileChooserNative, or the desktop portal's
// where there is one), modal to the window. It runs a nested main loop, so the
// window keeps drawing and events keep flowing while it is open.
//
// In automation builds only: when TARNO_AUTOMATION_SAVE_PATH is set, the dialog
// is not shown and that path is the answer (empty: cancelled), so end-to-end
// tests can save without driving a native dialog.
class SaveDialog : public SavePathChooser {
 public:
  void attach_window(GtkWindow* parent) { parent_ = parent; }

  std::optional<std::string> choose_save_path(std::string_view suggested_name) override;

 private:
  GtkWindow* parent_ = nullptr;  // owned by GTK
};

}  // namespace tarno
