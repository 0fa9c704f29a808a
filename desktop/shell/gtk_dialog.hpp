// The native confirmation dialog: an information message box with the caller's button and "Cancel",
// shown by the main loop while the asking thread (of the blocking pool) waits for the answer.
#pragma once

#include <functional>

#include "desktop/app.hpp"

namespace halvora::desktop::shell {

class GtkConfirmationDialog : public ConfirmationDialog {
 public:
  // Blocks until the person answers. Throws when called on the main loop's thread (it would wait
  // for itself) or when GTK is not running.
  bool ask(const ConfirmRequest& request) override;
};

inline constexpr const char* kCancelLabel = "Cancel";

// Main thread only. Shows the same dialog and returns at once; `on_answer` runs later on the main
// thread, with true only when the person chose the request's label. Nothing else waits for it.
void show_confirmation(const ConfirmRequest& request, std::function<void(bool)> on_answer);

}  // namespace halvora::desktop::shell
