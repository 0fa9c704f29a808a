// What the shell hands to its page (events and channel messages, each as a script) is bounded while
// the page does not take it: a page whose web process is stopped or whose script loops for good
// would otherwise have everything the native side sends pile up for it. GLib-free, so that it is
// tested on its own; everything runs on the main loop's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace halvora::desktop::shell {

struct PageDeliveryLimits {
  std::size_t in_flight = 32;  // scripts handed to the page and not yet run there
  std::size_t waiting = 512;   // scripts waiting behind them
  std::size_t waiting_bytes = 8 * 1024 * 1024;
};

class PageDeliveryQueue {
 public:
  using Limits = PageDeliveryLimits;
  // Hands `script` to the page; the shell calls taken(load) once the page has run it. `load`
  // tells the page loads apart: what a page that is gone took no longer counts.
  using Send = std::function<void(const std::string& script, std::uint64_t load)>;

  explicit PageDeliveryQueue(Send send, Limits limits = {}) : send_(std::move(send)), limits_(limits) {}

  // Sends the script now, or queues it while the page has `in_flight` scripts it has not run. Beyond
  // the bounds the oldest waiting scripts are dropped (and the log says so once for each run of drops).
  void push(std::string script);
  // The page has run a script of load `load`: the next waiting one goes.
  void taken(std::uint64_t load);
  // The page went away: what was queued or handed to it no longer counts.
  void page_gone();

  std::size_t in_flight() const { return in_flight_; }
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t waiting_bytes() const { return waiting_bytes_; }
  // Scripts dropped since the page last took one (0 while nothing was dropped).
  std::size_t dropped() const { return dropped_; }

 private:
  void send_next();

  Send send_;
  Limits limits_;
  std::uint64_t load_ = 1;
  std::size_t in_flight_ = 0;
  std::deque<std::string> waiting_;
  std::size_t waiting_bytes_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace halvora::desktop::shell
