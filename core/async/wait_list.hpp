// A list of suspended tasks that wake together: the building block of our async locks and channels.
// A task checks its condition under its own lock, notes the generation, and waits; a notify that
// happened in between makes the wait complete at once, so no wake-up is lost. A cancelled wait
// leaves the list and completes with operation_aborted.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>

#include "core/async/asio.hpp"

namespace halvora::async {

class WaitList {
 public:
  std::uint64_t generation() const {
    std::lock_guard lk(m_);
    return gen_;
  }

  // Wakes every task that waits now.
  void notify_all() {
    std::list<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lk(m_);
      ++gen_;
      woken.swap(waiters_);
      for (auto& w : woken) w->queued = false;
    }
    for (auto& w : woken) complete(std::move(w->handler), {});
  }

  std::size_t waiting() const {
    std::lock_guard lk(m_);
    return waiters_.size();
  }

  template <class Token>
  auto async_wait(std::uint64_t seen_generation, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, seen_generation](auto handler) { start(std::move(handler), seen_generation); }, token);
  }

 private:
  // A suspended task's handler with its type erased. It keeps the handler's own executor type,
  // because posting needs a non-blocking executor and the type-erased completion executor of
  // Asio offers none.
  struct Completion {
    virtual ~Completion() = default;
    virtual void post(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct CompletionFor final : Completion {
    explicit CompletionFor(H h) : handler(std::move(h)) {}
    void post(boost::system::error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, asio::append(std::move(handler), ec));
    }
    H handler;
  };
  using Handler = std::unique_ptr<Completion>;
  template <class H>
  static Handler erase(H h) {
    return std::make_unique<CompletionFor<H>>(std::move(h));
  }

  struct Waiter {
    Handler handler;
    bool queued = true;
    std::list<std::shared_ptr<Waiter>>::iterator pos;
  };

  template <class H>
  void start(H handler, std::uint64_t seen) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(m_);
    if (gen_ != seen) {
      lk.unlock();
      complete(erase(std::move(handler)), {});
      return;
    }
    auto w = std::make_shared<Waiter>();
    // The slot belongs to the waiting task: once the waiter is in the list a notify on another
    // thread may resume the task, which then reuses its slot. So the slot is set first, and
    // nothing here touches it after the lock is released.
    if (slot.is_connected()) {
      std::weak_ptr<Waiter> weak = w;
      slot.assign([this, weak](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none)
          return;
        auto w = weak.lock();
        if (!w) return;
        Handler h;
        {
          std::lock_guard lk(m_);
          if (!w->queued) return;  // already woken: the task goes on and re-checks its condition
          w->queued = false;
          waiters_.erase(w->pos);
          h = std::move(w->handler);
        }
        complete(std::move(h), asio::error::operation_aborted);
      });
    }
    w->handler = erase(std::move(handler));
    waiters_.push_back(w);
    w->pos = std::prev(waiters_.end());
  }

  static void complete(Handler h, boost::system::error_code ec) {
    if (h) h->post(ec);
  }

  mutable std::mutex m_;
  std::uint64_t gen_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace halvora::async
