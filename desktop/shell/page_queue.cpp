/*
 * Limits how many scripts the page holds unanswered; later ones wait in order, and the oldest
 * waiting are dropped once their count or bytes pass a limit. Each accepted taken() frees a place
 * and sends on, while page_gone() starts afresh under a new load number.
 */
#include "desktop/shell/page_queue.hpp"

#include <utility>

#include "base/log.hpp"

namespace halvora::desktop::shell {

namespace {
constexpr const char* kLogTarget = "halvora_desktop_lib";
}  // namespace

void PageDeliveryQueue::push(std::string script) {
  if (in_flight_ < limits_.in_flight && waiting_.empty()) {
    ++in_flight_;
    send_(script, load_);
    return;
  }
  waiting_bytes_ += script.size();
  waiting_.push_back(std::move(script));
  std::size_t dropped_now = 0;
  // A script that alone exceeds limits_.waiting_bytes empties the queue, itself included.
  while (!waiting_.empty() && (waiting_.size() > limits_.waiting || waiting_bytes_ > limits_.waiting_bytes)) {
    waiting_bytes_ -= waiting_.front().size();
    waiting_.pop_front();
    ++dropped_now;
  }
  // Warns once per stall, until taken() or page_gone() resets the count.
  if (dropped_now > 0 && dropped_ == 0) {
    log::target(kLogTarget)->warn(
        "the page has not taken the last {} messages sent to it (it does not answer): the oldest of those "
        "waiting are dropped until it takes them again",
        in_flight_ + waiting_.size());
  }
  dropped_ += dropped_now;
}

void PageDeliveryQueue::taken(std::uint64_t load) {
  // A late answer for an earlier load must not free a place in this one.
  if (load != load_ || in_flight_ == 0) return;
  --in_flight_;
  if (dropped_ > 0) {
    log::target(kLogTarget)->info("the page takes messages again; {} sent to it meanwhile were dropped", dropped_);
    dropped_ = 0;
  }
  send_next();
}

void PageDeliveryQueue::send_next() {
  while (in_flight_ < limits_.in_flight && !waiting_.empty()) {
    std::string script = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_bytes_ -= script.size();
    // Counted before sending, so a taken() from inside send_ would find it.
    ++in_flight_;
    send_(script, load_);
  }
}

void PageDeliveryQueue::page_gone() {
  ++load_;
  in_flight_ = 0;
  waiting_.clear();
  waiting_bytes_ = 0;
  dropped_ = 0;
}

}  // namespace halvora::desktop::shell
