// A list of suspended tasks that wake together: the building block of our async locks and channels.
// A task checks its condition under its own lock, notes the generation, and waits; a notify that
// happened in between makes the wait complete at once, so no wake-up is lost. A cancelled wait
// leaves the list and completes with operation_aborted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "core/async/asio.hpp"

namespace halvora::async {

class WaitList;

namespace detail {

// The wait lists that hold tasks of one execution context. A waiting task is owned by the list it
// waits in, and usually owns that list in turn (through the semaphore or channel it holds), so
// nothing else would ever destroy it. When the context shuts down, its waiting tasks are taken
// out of every list and destroyed, as the context does with its own pending operations; their
// guards then run (permits go back, locks open).
struct WaitRegistryCore {
  std::mutex m;
  std::unordered_set<WaitList*> lists;
  bool shut = false;
};

class WaitRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WaitRegistry(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), core_(std::make_shared<WaitRegistryCore>()) {}
  const std::shared_ptr<WaitRegistryCore>& core() const { return core_; }

 private:
  void shutdown() override;
  std::shared_ptr<WaitRegistryCore> core_;
};

}  // namespace detail

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  ~WaitList() {
    std::vector<std::shared_ptr<detail::WaitRegistryCore>> cores;
    {
      std::lock_guard lk(m_);
      cores.swap(cores_);
    }
    for (auto& c : cores) {
      std::lock_guard lk(c->m);
      c->lists.erase(this);
    }
    // Tasks still waiting here are destroyed with the list.
  }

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
  friend class detail::WaitRegistry;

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
    detail::WaitRegistryCore* core = nullptr;
    std::list<std::shared_ptr<Waiter>>::iterator pos;
  };

  template <class H>
  void start(H handler, std::uint64_t seen) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler);
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    const auto& core = asio::use_service<detail::WaitRegistry>(ctx).core();
    {
      // Registered before the lock below is taken: the registry locks lists while it holds its
      // own lock, so the two are never taken the other way round.
      std::lock_guard lk(core->m);
      if (core->shut) {
        // The context is going away: hand the task back to it, it destroys what it is given.
        complete(erase(std::move(handler)), asio::error::operation_aborted);
        return;
      }
      core->lists.insert(this);
    }
    std::unique_lock lk(m_);
    if (std::find(cores_.begin(), cores_.end(), core) == cores_.end()) cores_.push_back(core);
    if (gen_ != seen) {
      lk.unlock();
      complete(erase(std::move(handler)), {});
      return;
    }
    auto w = std::make_shared<Waiter>();
    w->core = core.get();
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

  // Takes out the waiters of one context (its registry lock is held by the caller).
  void take_waiters_of(detail::WaitRegistryCore* core, std::vector<Handler>& out) {
    std::lock_guard lk(m_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if ((*it)->core == core) {
        (*it)->queued = false;
        out.push_back(std::move((*it)->handler));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }

  static void complete(Handler h, boost::system::error_code ec) {
    if (h) h->post(ec);
  }

  mutable std::mutex m_;
  std::uint64_t gen_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;
  std::vector<std::shared_ptr<detail::WaitRegistryCore>> cores_;
};

namespace detail {

inline void WaitRegistry::shutdown() {
  std::vector<WaitList::Handler> orphans;
  {
    std::lock_guard lk(core_->m);
    core_->shut = true;
    for (auto* list : core_->lists) list->take_waiters_of(core_.get(), orphans);
    core_->lists.clear();
  }
  // Destroyed outside the locks: the tasks' guards notify other lists, and may destroy lists.
  orphans.clear();
}

}  // namespace detail
}  // namespace halvora::async
