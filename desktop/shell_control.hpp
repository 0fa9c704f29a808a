// What the application's own code asks of the shell that owns the main thread: the window, the
// exit, work on the main thread and blocking message dialogs. The GTK shell implements it for the
// application; HeadlessShellControl stands in where there is no window.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop/app.hpp"
#include "platform/tray/tray_icon.hpp"

namespace halvora::desktop {

class ShellControl {
 public:
  virtual ~ShellControl() = default;

  // Any thread. Queues `task` for the main (event-loop) thread and returns at once, never waiting
  // for it. False when the event loop no longer takes work (the task is then dropped).
  virtual bool dispatch_to_main(std::function<void()> task) = 0;

  // Main thread only. Shows, un-minimises and focuses the window "main"; failures are ignored.
  virtual void show_main_window() = 0;

  // Main thread only. Ends the application with this exit code, by the same rule as closing the
  // main window: while a device-changing, uploading or installing command runs, the shell asks the
  // person first and keeps running when they decline; otherwise it ends at once.
  virtual void exit(int code) = 0;

  // Any thread. An information dialog with the platform's single acknowledgement button; returns
  // once the person has closed it. Off the main thread it is shown there and the caller waits.
  virtual void message_dialog(const std::string& title, const std::string& message) = 0;

  // Any thread, like message_dialog: two buttons, the request's label and "Cancel"; true only
  // when the person chose the request's label.
  virtual bool confirm_dialog(const ConfirmRequest& request) = 0;

  // The application's default window icon, if it has one.
  virtual std::optional<platform::tray::RgbaImage> default_window_icon() = 0;
};

// The shell of a run without a window (headless build, command harness): main-thread work runs
// in order on a thread of its own, there is no window to show, nobody to answer a dialog (a
// message is logged, a question is declined) and no icon; the exit goes to `on_exit`.
class HeadlessShellControl final : public ShellControl {
 public:
  explicit HeadlessShellControl(std::function<void(int)> on_exit);
  ~HeadlessShellControl() override;

  bool dispatch_to_main(std::function<void()> task) override;
  void show_main_window() override {}
  void exit(int code) override;
  void message_dialog(const std::string& title, const std::string& message) override;
  bool confirm_dialog(const ConfirmRequest& request) override;
  std::optional<platform::tray::RgbaImage> default_window_icon() override { return std::nullopt; }

 private:
  void run();

  std::function<void(int)> on_exit_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halvora::desktop
