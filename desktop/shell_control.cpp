/*
 * Stands in for the window's main thread with one worker thread and a locked queue.
 * dispatch_to_main appends a task and wakes run, which takes tasks in order and runs them one by
 * one. Dialogs are logged and the exit goes to the callback, both directly on the calling thread.
 */
#include "desktop/shell_control.hpp"

#include "base/log.hpp"

namespace halvora::desktop {

HeadlessShellControl::HeadlessShellControl(std::function<void(int)> on_exit)
    : on_exit_(std::move(on_exit)), thread_([this] { run(); }) {}

HeadlessShellControl::~HeadlessShellControl() {
  {
    std::lock_guard lk(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // cannot happen unless a queued task owns the last handle
  } else {
    thread_.join();
  }
}

bool HeadlessShellControl::dispatch_to_main(std::function<void()> task) {
  {
    std::lock_guard lk(m_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void HeadlessShellControl::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(m_);
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end the loop: tasks accepted before it are still run, and the
      // thread returns once the queue is empty.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      // Runs with the mutex released, so a task can itself call dispatch_to_main without deadlock.
      task();
    } catch (const std::exception& e) {
      log::target("halvora_desktop_lib")->error("main-thread task failed: {}", e.what());
    }
  }
}

void HeadlessShellControl::exit(int code) {
  if (on_exit_) on_exit_(code);
}

void HeadlessShellControl::message_dialog(const std::string& title, const std::string& message) {
  log::target("halvora_desktop_lib")->warn("{}: {}", title, message);
}

bool HeadlessShellControl::confirm_dialog(const ConfirmRequest& request) {
  log::target("halvora_desktop_lib")->warn("{}: declined without a window: {}", request.title, request.message);
  return false;
}

}  // namespace halvora::desktop
