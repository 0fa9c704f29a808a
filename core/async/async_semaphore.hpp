// Counting semaphore for tasks. A permit is a guard: it goes back when the guard is dropped, also
// when the holding task fails or is cancelled. A task cancelled while waiting takes no permit.
//
// Waiters are served first come, first served: a permit given back while tasks wait goes straight
// to the one that has waited longest, and nobody (a try_acquire or a newcomer's acquire) takes a
// permit past a task that waits.
#pragma once

#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

  // A free permit, unless the semaphore is closed or a task waits for one.
  std::optional<Permit> try_acquire() {
    std::lock_guard lk(m_);
    if (closed_ || available_ == 0 || !queue_.empty()) return std::nullopt;
    --available_;
    return Permit(shared_from_this());
  }

  // Waits without limit, behind every task that already waits; throws
  // system_error(operation_aborted) when cancelled and Closed when the semaphore was closed.
  Task<Permit> acquire() {
    std::shared_ptr<Ticket> ticket;
    {
      std::lock_guard lk(m_);
      if (closed_) throw Closed{};
      if (available_ > 0 && queue_.empty()) {
        --available_;
      } else {
        ticket = std::make_shared<Ticket>();
        queue_.push_back(ticket);
        ticket->pos = std::prev(queue_.end());
      }
    }
    if (ticket) {
      // However the wait ends short of taking the permit (cancelled, closed, the task destroyed),
      // the ticket leaves the queue, or passes on a permit handed to it meanwhile.
      TicketGuard guard{shared_from_this(), ticket};
      for (;;) {
        std::uint64_t gen;
        {
          std::lock_guard lk(m_);
          if (ticket->state == Ticket::Granted) {
            ticket->state = Ticket::Taken;
            break;
          }
          if (closed_) throw Closed{};
          gen = ticket->wake.generation();
        }
        co_await ticket->wake.async_wait(gen, asio::use_awaitable);
      }
    }
    co_return Permit(shared_from_this());
  }

  void close() {
    std::vector<std::shared_ptr<Ticket>> waiting;
    {
      std::lock_guard lk(m_);
      closed_ = true;
      waiting.assign(queue_.begin(), queue_.end());
    }
    for (auto& t : waiting) t->wake.notify_all();
  }

  std::size_t available() const {
    std::lock_guard lk(m_);
    return available_;
  }

  // Tasks waiting for a permit now.
  std::size_t waiting() const {
    std::lock_guard lk(m_);
    return queue_.size();
  }

  struct Closed : std::exception {
    const char* what() const noexcept override { return "the semaphore was closed"; }
  };

 private:
  // One waiting acquire. Its wake list holds only that task, so a hand-over wakes nobody else.
  struct Ticket {
    enum State { Waiting, Granted, Taken, Left };
    State state = Waiting;
    std::list<std::shared_ptr<Ticket>>::iterator pos;
    WaitList wake;
  };

  struct TicketGuard {
    std::shared_ptr<AsyncSemaphore> sem;
    std::shared_ptr<Ticket> ticket;
    TicketGuard(std::shared_ptr<AsyncSemaphore> s, std::shared_ptr<Ticket> t) : sem(std::move(s)), ticket(std::move(t)) {}
    TicketGuard(const TicketGuard&) = delete;
    TicketGuard& operator=(const TicketGuard&) = delete;
    ~TicketGuard() { sem->leave(*ticket); }
  };

  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}

  void give_back() {
    std::shared_ptr<Ticket> next;
    {
      std::lock_guard lk(m_);
      if (!closed_ && !queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
        next->state = Ticket::Granted;  // the permit is the oldest waiter's from now on
      } else {
        ++available_;
      }
    }
    if (next) next->wake.notify_all();
  }

  void leave(Ticket& t) {
    bool pass_on = false;
    {
      std::lock_guard lk(m_);
      if (t.state == Ticket::Waiting) {
        queue_.erase(t.pos);
        t.state = Ticket::Left;
      } else if (t.state == Ticket::Granted) {
        t.state = Ticket::Left;
        pass_on = true;
      }
    }
    if (pass_on) give_back();
  }

  mutable std::mutex m_;
  std::size_t available_;
  bool closed_ = false;
  std::list<std::shared_ptr<Ticket>> queue_;  // oldest first
};

}  // namespace halvora::async
