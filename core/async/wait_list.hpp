// A list of suspended tasks that wake together: the building block of our async locks and channels.
// A task checks its condition under its own lock, notes the generation, and waits; a notify that
// happened in between makes the wait complete at once, so no wake-up is lost. A cancelled wait
// leaves the list and completes with operation_aborted.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>

#include "core/async/asio.hpp"

namespace halvora::async {

class WaitList {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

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
  struct Waiter {
    Handler handler;
    bool queued = true;
    std::list<std::shared_ptr<Waiter>>::iterator pos;
  };

  template <class H>
  void start(H handler, std::uint64_t seen) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<Waiter>();
    {
      std::unique_lock lk(m_);
      if (gen_ != seen) {
        lk.unlock();
        complete(Handler(std::move(handler)), {});
        return;
      }
      w->handler = Handler(std::move(handler));
      waiters_.push_back(w);
      w->pos = std::prev(waiters_.end());
    }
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
  }

  static void complete(Handler h, boost::system::error_code ec) {
    if (!h) return;
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  }

  mutable std::mutex m_;
  std::uint64_t gen_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace halvora::async
