// Stand-ins for the shell and the tray icon: they record what the tray logic asked of them.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/shell_control.hpp"
#include "platform/tray/tray_icon.hpp"
#include "tests/support/eventually.hpp"

namespace halvora::test {

// The "main thread" is whoever dispatches: tasks run at once, in order.
class RecordingShell final : public desktop::ShellControl {
 public:
  // The task has finished by the time this returns. No lock is held while it runs, so it can call
  // back into the shell.
  bool dispatch_to_main(std::function<void()> task) override {
    task();
    return true;
  }
  void show_main_window() override { record("show"); }
  // Returns to its caller, unlike a real exit. The call is recorded and the lock released before
  // the hook runs, so a test can see it through calls() while the hook holds this thread.
  void exit(int code) override {
    record("exit " + std::to_string(code));
    if (on_exit) on_exit();
  }
  void message_dialog(const std::string& title, const std::string& message) override {
    record("dialog " + title + " | " + message);
    if (on_dialog) on_dialog();
  }
  bool confirm_dialog(const desktop::ConfirmRequest& r) override {
    record("confirm " + r.title + " | " + r.message + " | " + r.confirm_label);
    if (on_dialog) on_dialog();
    // Read after the hook, which can therefore still change the answer.
    return confirm_answer;
  }
  std::optional<platform::tray::RgbaImage> default_window_icon() override { return icon; }

  std::vector<std::string> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }
  // Public, so a test can put marks of its own into the same sequence.
  void record(std::string c) {
    std::lock_guard lk(m_);
    calls_.push_back(std::move(c));
  }

  // m_ guards calls_ alone, so set these members before another thread uses the shell.
  bool confirm_answer = false;
  std::optional<platform::tray::RgbaImage> icon;
  std::function<void()> on_dialog;  // runs inside each dialog, e.g. to hold it open
  std::function<void()> on_exit;    // runs inside exit, e.g. to hold the caller's thread

 private:
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

// Turns each change into one line of text, so a test compares order and content in one go. shown()
// is false throughout, even after changes.
class RecordingTray final : public platform::tray::TrayIcon {
 public:
  void set_label(const std::string& id, std::string label) override { record(id + " = " + label); }
  void set_enabled(const std::string& id, bool enabled) override {
    record(id + (enabled ? " enabled" : " disabled"));
  }
  void set_tooltip(std::string tooltip) override { record("tooltip = " + tooltip); }
  bool shown() const override { return false; }
  void shutdown() override { record("shutdown"); }

  std::vector<std::string> changes() const {
    std::lock_guard lk(m_);
    return changes_;
  }

 private:
  void record(std::string c) {
    std::lock_guard lk(m_);
    changes_.push_back(std::move(c));
  }
  mutable std::mutex m_;
  std::vector<std::string> changes_;
};

class RecordingSink final : public desktop::EventSink {
 public:
  void emit(const std::string& name, const desktop::Json& payload) override {
    std::lock_guard lk(m_);
    // Stored as text at once, so later changes to the payload don't alter what was recorded.
    events_.emplace_back(name, payload.dump());
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lk(m_);
    return events_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace halvora::test
