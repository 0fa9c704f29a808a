// Asks the person to confirm before a command changes a device or a card, uploads data or changes
// where data goes.
#pragma once

#include <string>

#include "base/result.hpp"
#include "desktop/app.hpp"

namespace halvora::desktop {

inline constexpr const char* kConfirmCancelled = "operation cancelled in the native confirmation dialog";
inline constexpr const char* kConfirmFailed = "native confirmation dialog failed";

// Shows the dialog on the blocking pool and waits, without a time-out, for the person's answer.
async::Task<Status> confirm_native_dialog(const App& app, std::string title, std::string message,
                                          std::string confirm_label);

// The same for work on the Bluetooth radio: once the person has said yes, the status "busy" is
// announced, which is how the page learns that the work began (a cancel announces nothing). The
// command announces the status as it stands when it ends (with_status_refreshed).
async::Task<Status> confirm_radio_work(const App& app, std::string title, std::string message,
                                       std::string confirm_label);

// The other native dialogs, shown on the blocking pool like the confirmation. Nothing: cancelled.
// A dialog that cannot be shown or is lost answers `lost_text`.
async::Task<Result<std::optional<std::string>>> input_text_dialog(const App& app, TextInputRequest request,
                                                                  std::string lost_text);
async::Task<Result<std::optional<std::string>>> open_file_dialog(const App& app, FileOpenRequest request,
                                                                 std::string lost_text);

}  // namespace halvora::desktop
