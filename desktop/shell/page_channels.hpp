// Native-to-page messages: the script that hands one to the page, and the channel sink of the
// shell, which sends each message to the main loop's thread and delivers it there. GLib only (no
// GTK or WebKit), so the WebSocket benchmark runs the sink the program uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/edge_link/edge_ws.hpp"
#include "desktop/app.hpp"

namespace halvora::desktop::shell {

// The script that gives `message` to the page's delivery function, if the page has one.
std::string page_delivery_script(const Json& message);

// Watches descriptors on the main loop for sockets that are read on the main loop's thread (the
// default GLib main context); what other threads send with run_on_main reaches that thread in order
// with the messages read there.
std::shared_ptr<core::edge_link::SocketReadLoop> main_loop_socket_reader();

// Channel messages go to the page that created the channel, and only while that page is shown. A
// channel id carries the number of its page in its upper half (see the shell).
class PageChannelSink : public ChannelSink {
 public:
  // `page` tells the number of the page shown now (any thread); `deliver` runs on the main loop's
  // thread with {"channel": id of the page's own numbering, "message": message}, in sending order.
  PageChannelSink(std::function<std::uint64_t()> page, std::function<void(const Json&)> deliver)
      : page_(std::move(page)), deliver_(std::make_shared<const std::function<void(const Json&)>>(std::move(deliver))) {}

  bool send(std::uint64_t channel, const Json& message) override;
  bool alive(std::uint64_t channel) const override;
  bool page_shown(std::uint64_t page) const override { return page == page_(); }
  // The main loop: a socket read there hands each message to the page as it is read.
  std::shared_ptr<core::edge_link::SocketReadLoop> socket_read_loop() override { return read_loop_; }

 private:
  std::function<std::uint64_t()> page_;
  std::shared_ptr<const std::function<void(const Json&)>> deliver_;  // shared by queued messages
  std::shared_ptr<core::edge_link::SocketReadLoop> read_loop_ = main_loop_socket_reader();
};

}  // namespace halvora::desktop::shell
