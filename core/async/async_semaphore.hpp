// Counting semaphore for tasks. A permit is a guard: it goes back when the guard is dropped, also
// when the holding task fails or is cancelled. A task cancelled while waiting takes no permit.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async/wait_list.hpp"

namespace halvora::async {

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<AsyncSemaphore> s) : sem_(std::move(s)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) { release(); sem_ = std::move(o.sem_); }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    explicit operator bool() const { return sem_ != nullptr; }
    void release() {
      if (auto s = std::move(sem_)) s->give_back();
      sem_.reset();
    }

   private:
    std::shared_ptr<AsyncSemaphore> sem_;
  };

  static std::shared_ptr<AsyncSemaphore> create(std::size_t permits) {
    return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
  }

  std::optional<Permit> try_acquire() {
    std::lock_guard lk(m_);
    if (closed_ || available_ == 0) return std::nullopt;
    --available_;
    return Permit(shared_from_this());
  }

  // Waits without limit; throws system_error(operation_aborted) when cancelled and
  // Closed when the semaphore was closed.
  Task<Permit> acquire() {
    Permit permit;
    for (;;) {
      std::uint64_t gen;
      {
        std::lock_guard lk(m_);
        if (closed_) throw Closed{};
        if (available_ > 0) {
          --available_;
          permit = Permit(shared_from_this());
          break;
        }
        gen = waiters_.generation();
      }
      co_await waiters_.async_wait(gen, asio::use_awaitable);
    }
    co_return permit;
  }

  void close() {
    { std::lock_guard lk(m_); closed_ = true; }
    waiters_.notify_all();
  }

  std::size_t available() const {
    std::lock_guard lk(m_);
    return available_;
  }

  struct Closed : std::exception {
    const char* what() const noexcept override { return "the semaphore was closed"; }
  };

 private:
  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  void give_back() {
    { std::lock_guard lk(m_); ++available_; }
    waiters_.notify_all();
  }

  mutable std::mutex m_;
  std::size_t available_;
  bool closed_ = false;
  WaitList waiters_;
};

}  // namespace halvora::async
