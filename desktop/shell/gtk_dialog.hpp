// The native confirmation dialog: an information message box with the caller's button and "Cancel",
// shown by the main loop while the asking thread (of the blocking pool) waits for the answer.
#pragma once

#include "desktop/app.hpp"

namespace halvora::desktop::shell {

class GtkConfirmationDialog : public ConfirmationDialog {
 public:
  // Blocks until the person answers. Throws when called on the main loop's thread (it would wait
  // for itself) or when GTK is not running.
  bool ask(const ConfirmRequest& request) override;
};

inline constexpr const char* kCancelLabel = "Cancel";

}  // namespace halvora::desktop::shell
