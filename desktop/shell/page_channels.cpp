#include "desktop/shell/page_channels.hpp"

#include <glib-unix.h>

#include <mutex>
#include <utility>

#include "desktop/json_text.hpp"
#include "desktop/shell/bridge_script.hpp"
#include "desktop/shell/main_thread.hpp"

namespace halvora::desktop::shell {

namespace {

// One descriptor watched on the main loop. `m` is held while `readable` runs, so that once stop
// has returned no call runs or begins.
struct FdWatch {
  std::recursive_mutex m;
  std::function<bool()> readable;  // emptied when the watch ends
  GSource* source = nullptr;       // attached, once the main loop has set the watch up
  bool running = false;            // `readable` runs (a main loop run inside it finds it so)
};

// On the main loop's thread: calls `readable` unless the watch was stopped; false when it ended.
bool call_watch(FdWatch& w) {
  std::lock_guard lk(w.m);
  if (!w.readable) return false;
  if (w.running) return true;  // called again from a loop run inside `readable`: once is enough
  w.running = true;
  const bool more = w.readable();
  w.running = false;
  if (!more) w.readable = nullptr;
  return more;
}

gboolean on_readable(gint, GIOCondition, gpointer data) {
  auto& w = **static_cast<std::shared_ptr<FdWatch>*>(data);
  return call_watch(w) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

class MainLoopSocketReader : public core::edge_link::SocketReadLoop {
 public:
  std::function<void()> watch(int fd, std::function<bool()> readable) override {
    auto w = std::make_shared<FdWatch>();
    w->readable = std::move(readable);
    // Set up on the main loop after what was sent there before; the first call takes what may
    // already be buffered, which the descriptor would never report.
    run_on_main([w, fd] {
      if (!call_watch(*w)) return;
      GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
      g_source_set_callback(source, G_SOURCE_FUNC(on_readable), new std::shared_ptr<FdWatch>(w),
                            [](gpointer p) { delete static_cast<std::shared_ptr<FdWatch>*>(p); });
      // Otherwise GLib takes the descriptor out of its poll set for every call and puts it back
      // afterwards, and each of these changes wakes the loop once more.
      g_source_set_can_recurse(source, TRUE);
      std::lock_guard lk(w->m);
      if (w->readable) {
        g_source_attach(source, g_main_context_default());
        w->source = source;
      } else {
        g_source_unref(source);  // stopped meanwhile
      }
    });
    return [w] {
      GSource* source;
      std::function<bool()> dropped;  // released outside the lock
      {
        std::lock_guard lk(w->m);
        dropped = std::move(w->readable);
        w->readable = nullptr;
        source = std::exchange(w->source, nullptr);
      }
      if (source != nullptr) {
        g_source_destroy(source);
        g_source_unref(source);
      }
    };
  }
};

}  // namespace

std::shared_ptr<core::edge_link::SocketReadLoop> main_loop_socket_reader() {
  static const auto reader = std::make_shared<MainLoopSocketReader>();
  return reader;
}

std::string page_delivery_script(const Json& message) {
  const std::string fn(kDeliverFunction);
  return "window." + fn + "&&window." + fn + "(" + json_text(message, true, Json::error_handler_t::replace) + ")";
}

bool PageChannelSink::send(std::uint64_t channel, const Json& message) {
  if (!alive(channel)) return false;
  Json msg;
  msg["channel"] = channel & 0xFFFFFFFFu;
  msg["message"] = message;
  if (on_main_thread()) {
    (*deliver_)(msg);  // a socket read on the main loop
  } else {
    run_on_main([deliver = deliver_, msg = std::move(msg)] { (*deliver)(msg); });
  }
  return true;
}

bool PageChannelSink::alive(std::uint64_t channel) const { return (channel >> 32) == page_(); }

}  // namespace halvora::desktop::shell
