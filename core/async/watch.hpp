// Watch channel: one current value; receivers wait for it to change. Only the latest value counts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/async/wait_list.hpp"

namespace halvora::async {

template <class T>
class Watch {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex m;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 0;
    WaitList waiters;
  };

 public:
  class Receiver {
   public:
    // The current value.
    T borrow() const { std::lock_guard lk(s_->m); return s_->value; }

    // Waits until a value newer than the last one seen was sent, and marks it seen. False when
    // every sender is gone (no change can come any more).
    Task<bool> changed() {
      for (;;) {
        std::uint64_t gen;
        {
          std::lock_guard lk(s_->m);
          if (s_->version != seen_) { seen_ = s_->version; co_return true; }
          if (s_->senders == 0) co_return false;
          gen = s_->waiters.generation();
        }
        co_await s_->waiters.async_wait(gen, asio::use_awaitable);
      }
    }

   private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lk(s_->m);
      seen_ = s_->version;
    }
    std::shared_ptr<State> s_;
    std::uint64_t seen_ = 0;
  };

  class Sender {
   public:
    Sender(const Sender& o) : s_(o.s_) { std::lock_guard lk(s_->m); ++s_->senders; }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) { std::swap(s_, o.s_); return *this; }
    ~Sender() {
      if (!s_) return;
      { std::lock_guard lk(s_->m); --s_->senders; }
      s_->waiters.notify_all();
    }
    void send(T v) {
      { std::lock_guard lk(s_->m); s_->value = std::move(v); ++s_->version; }
      s_->waiters.notify_all();
    }
    T borrow() const { std::lock_guard lk(s_->m); return s_->value; }
    Receiver subscribe() const { return Receiver(s_); }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { std::lock_guard lk(s_->m); ++s_->senders; }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> create(T initial) {
    auto s = std::make_shared<State>(std::move(initial));
    Sender tx(s);
    Receiver rx(s);
    return {std::move(tx), std::move(rx)};
  }
};

}  // namespace halvora::async
