/*
 * Turns the dialog facility's blocking calls into coroutines that a command can await. Each dialog
 * call puts its request on the heap, runs on the runtime's blocking pool, and ends in either an
 * answer or one fixed error text, so no exception from the dialog reaches the command. The radio
 * variant builds on the plain confirmation and adds a status event after a yes.
 */
#include "desktop/confirm.hpp"

#include "desktop/tray.hpp"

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
    // Thrown inside the try so that a missing facility gives the same kConfirmFailed as a dialog
    // that throws; the exception's own text is dropped.
    if (!dialogs) throw std::runtime_error("no dialog facility");
    auto job = app.runtime->blocking([dialogs, request] { return dialogs->ask(*request); });
    confirmed = co_await std::move(job);
  } catch (...) {
    co_return fail(kConfirmFailed);
  }
  // A "no" is an error as well, so a caller that stops on a failed Status cannot go on without a
  // yes; only the text tells the two apart.
  if (!confirmed) co_return fail(kConfirmCancelled);
  co_return Status{};
}

async::Task<Status> confirm_radio_work(const App& app, std::string title, std::string message,
                                       std::string confirm_label) {
  auto confirmed = co_await confirm_native_dialog(app, std::move(title), std::move(message), std::move(confirm_label));
  // The result is discarded: a failed announcement does not undo the person's yes.
  if (confirmed) (void)emit_ble_status(app, core::BleStatus{"busy", std::nullopt});
  co_return confirmed;
}

async::Task<Result<std::optional<std::string>>> input_text_dialog(const App& app, TextInputRequest request,
                                                                  std::string lost_text) {
  auto dialogs = app.dialogs;
  auto shared = std::make_shared<TextInputRequest>(std::move(request));
  std::optional<std::string> answer;
  try {
    if (!dialogs) throw std::runtime_error("no dialog facility");
    auto job = app.runtime->blocking([dialogs, shared] { return dialogs->input_text(*shared); });
    answer = co_await std::move(job);
  } catch (...) {
    // Reached only by exceptions; a cancelled dialog takes the normal path below with an empty
    // optional.
    co_return fail(std::move(lost_text));
  }
  co_return answer;
}

async::Task<Result<std::optional<std::string>>> open_file_dialog(const App& app, FileOpenRequest request,
                                                                 std::string lost_text) {
  auto dialogs = app.dialogs;
  auto shared = std::make_shared<FileOpenRequest>(std::move(request));
  std::optional<std::string> answer;
  try {
    if (!dialogs) throw std::runtime_error("no dialog facility");
    auto job = app.runtime->blocking([dialogs, shared] { return dialogs->open_file(*shared); });
    answer = co_await std::move(job);
  } catch (...) {
    co_return fail(std::move(lost_text));
  }
  // Callers test two levels, as qel_usb_rs485_pick_ota_image does: the Result for a lost dialog,
  // then the optional for a cancel, and only then read the path with **picked.
  co_return answer;
}

}  // namespace halvora::desktop
