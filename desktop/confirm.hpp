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

}  // namespace halvora::desktop
