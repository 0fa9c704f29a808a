#include "desktop/confirm.hpp"

namespace halvora::desktop {

async::Task<Status> confirm_native_dialog(const App& app, std::string title, std::string message,
                                          std::string confirm_label) {
  auto dialogs = app.dialogs;
  ConfirmRequest request{std::move(title), std::move(message), std::move(confirm_label)};
  bool confirmed = false;
  try {
    if (!dialogs) throw std::runtime_error("no dialog facility");
    confirmed = co_await app.runtime->blocking([dialogs, request] { return dialogs->ask(request); });
  } catch (...) {
    co_return fail(kConfirmFailed);
  }
  if (!confirmed) co_return fail(kConfirmCancelled);
  co_return Status{};
}

}  // namespace halvora::desktop
