// Broadcast channel: every receiver sees every value sent after it subscribed, from a ring of fixed
// capacity. A receiver that falls behind by more than the capacity is told how many it missed.
// The channel closes for receivers when the last sender is gone.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async/wait_list.hpp"

namespace halvora::async {

template <class T>
struct BroadcastRecv {
  enum class Status { Value, Lagged, Closed } status;
  std::optional<T> value;     // with Value
  std::uint64_t skipped = 0;  // with Lagged
};

template <class T>
class Broadcast {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex m;
    std::deque<T> ring;
    std::uint64_t first_seq = 0;  // sequence number of ring.front()
    std::size_t capacity;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    WaitList waiters;
    std::uint64_t next_seq() const { return first_seq + ring.size(); }
  };

 public:
  class Receiver;

  class Sender {
   public:
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) { std::swap(s_, o.s_); return *this; }
    ~Sender() {
      if (!s_) return;
      bool last;
      { std::lock_guard lk(s_->m); last = --s_->senders == 0; }
      if (last) s_->waiters.notify_all();
    }

    // Never waits. Returns the number of receivers that will see the value (0: nobody listens,
    // the value is dropped).
    std::size_t send(T value) {
      std::size_t n;
      {
        std::lock_guard lk(s_->m);
        n = s_->receivers;
        if (n == 0) return 0;
        s_->ring.push_back(std::move(value));
        if (s_->ring.size() > s_->capacity) {
          s_->ring.pop_front();
          ++s_->first_seq;
        }
      }
      s_->waiters.notify_all();
      return n;
    }

    Receiver subscribe() const { return Receiver(s_); }
    std::size_t receiver_count() const { std::lock_guard lk(s_->m); return s_->receivers; }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
    void add() { std::lock_guard lk(s_->m); ++s_->senders; }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (s_) { std::lock_guard lk(s_->m); --s_->receivers; }
    }

    // Next value, a lag report, or Closed once the senders are gone and everything was read.
    Task<BroadcastRecv<T>> recv() {
      for (;;) {
        std::uint64_t gen;
        {
          std::lock_guard lk(s_->m);
          if (auto r = take_locked()) co_return std::move(*r);
          gen = s_->waiters.generation();
        }
        co_await s_->waiters.async_wait(gen, asio::use_awaitable);
      }
    }

    std::optional<BroadcastRecv<T>> try_recv() {
      std::lock_guard lk(s_->m);
      return take_locked();
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lk(s_->m);
      ++s_->receivers;
      next_ = s_->next_seq();
    }
    std::optional<BroadcastRecv<T>> take_locked() {
      if (next_ < s_->first_seq) {
        auto skipped = s_->first_seq - next_;
        next_ = s_->first_seq;
        return BroadcastRecv<T>{BroadcastRecv<T>::Status::Lagged, std::nullopt, skipped};
      }
      if (next_ < s_->next_seq()) {
        T v = s_->ring[next_ - s_->first_seq];
        ++next_;
        return BroadcastRecv<T>{BroadcastRecv<T>::Status::Value, std::move(v), 0};
      }
      if (s_->senders == 0) return BroadcastRecv<T>{BroadcastRecv<T>::Status::Closed, std::nullopt, 0};
      return std::nullopt;
    }
    std::shared_ptr<State> s_;
    std::uint64_t next_ = 0;
  };

  // A sender and its first receiver.
  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto s = std::make_shared<State>(capacity);
    Sender tx(s);
    Receiver rx(s);
    return {std::move(tx), std::move(rx)};
  }
};

}  // namespace halvora::async
