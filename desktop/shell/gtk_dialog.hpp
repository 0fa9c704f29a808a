// The native confirmation dialog: a question with the caller's button and "Cancel", transient for
// the main window while it is shown, run by the main loop while the asking thread (of the blocking
// pool) waits for the answer.
#pragma once

#include <functional>

typedef struct _GtkWindow GtkWindow;

#include "desktop/app.hpp"

namespace halvora::desktop::shell {

class GtkConfirmationDialog : public ConfirmationDialog {
 public:
  // Blocks until the person answers. Throws when called on the main loop's thread (it would wait
  // for itself) or when GTK is not running.
  bool ask(const ConfirmRequest& request) override;
  // A text box in a message dialog with "OK" and "Cancel".
  std::optional<std::string> input_text(const TextInputRequest& request) override;
  // The desktop's own file chooser (a portal where there is one).
  std::optional<std::string> open_file(const FileOpenRequest& request) override;
};

inline constexpr const char* kCancelLabel = "Cancel";

// Main thread only. The window that dialogs belong to: they stay above it and go with it (window
// managers, Wayland ones too, honour this where they ignore "keep above"). Null: none.
void set_dialog_parent(GtkWindow* parent);
// The dialog parent while it is shown, else null (a dialog of a hidden window would not show).
GtkWindow* visible_dialog_parent();

// Main thread only. Shows the same dialog and returns at once; `on_answer` runs later on the main
// thread, with true only when the person chose the request's label. Nothing else waits for it.
void show_confirmation(const ConfirmRequest& request, std::function<void(bool)> on_answer);

}  // namespace halvora::desktop::shell
