// Mutual exclusion for tasks, and a value guarded by it. A task may hold the lock across waits;
// the guard unlocks when dropped, also when the task fails or is cancelled.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "core/async/async_semaphore.hpp"

namespace halvora::async {

template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    Guard(AsyncSemaphore::Permit p, T* v) : permit_(std::move(p)), value_(v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { permit_.release(); value_ = nullptr; }

   private:
    AsyncSemaphore::Permit permit_;
    T* value_;
  };

  AsyncLocked() : sem_(AsyncSemaphore::create(1)) {}
  explicit AsyncLocked(T v) : sem_(AsyncSemaphore::create(1)), value_(std::move(v)) {}

  Task<Guard> lock() {
    auto p = co_await sem_->acquire();
    co_return Guard(std::move(p), &value_);
  }
  std::optional<Guard> try_lock() {
    auto p = sem_->try_acquire();
    if (!p) return std::nullopt;
    return Guard(std::move(*p), &value_);
  }

 private:
  std::shared_ptr<AsyncSemaphore> sem_;
  T value_{};
};

// A lock over nothing.
class AsyncMutex {
 public:
  AsyncMutex() : sem_(AsyncSemaphore::create(1)) {}
  Task<AsyncSemaphore::Permit> lock() { return sem_->acquire(); }
  std::optional<AsyncSemaphore::Permit> try_lock() { return sem_->try_acquire(); }

 private:
  std::shared_ptr<AsyncSemaphore> sem_;
};

}  // namespace halvora::async
