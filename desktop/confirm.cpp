#include "desktop/confirm.hpp"

namespace halvora::desktop {

async::Task<Status> confirm_native_dialog(const App& app, std::string title, std::string message,
                                          std::string confirm_label) {
  auto dialogs = app.dialogs;
  // Shared rather than captured by value: g++ 12 copies class-type captures of coroutine locals
  // bytewise, which breaks strings.
  auto request = std::make_shared<ConfirmRequest>();
  request->title = std::move(title);
  request->message = std::move(message);
  request->confirm_label = std::move(confirm_label);
  bool confirmed = false;
  try {
    if (!dialogs) throw std::runtime_error("no dialog facility");
    auto job = app.runtime->blocking([dialogs, request] { return dialogs->ask(*request); });
    confirmed = co_await std::move(job);
  } catch (...) {
    co_return fail(kConfirmFailed);
  }
  if (!confirmed) co_return fail(kConfirmCancelled);
  co_return Status{};
}

}  // namespace halvora::desktop
