// What a command reaches of the running application: the runtime, the managed state, events to the
// web interface and the confirmation dialog. The windowed shell and the command harness each
// supply their own event sink and dialog; everything else is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/async/runtime.hpp"
#include "desktop/device_work.hpp"
#include "desktop/service_state.hpp"

namespace halvora::core::edge_link {
class SocketReadLoop;
}

namespace halvora::desktop {

using Json = nlohmann::ordered_json;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends one event to the web interface; failures are the sink's own business.
  virtual void emit(const std::string& name, const Json& payload) = 0;
};

// The IPC channels that the page creates and passes as command arguments ({"__channel": id}).
// Channel ids are unique within the process: the shell never lets a later page reuse the id of a
// channel of an earlier one. When a page goes away (reload, navigation, window closed), the shell
// first marks its channels gone and then calls page_gone (desktop/channels.hpp).
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Sends one message on the channel, after every earlier one; false (message dropped) when the
  // page that created the channel is gone.
  virtual bool send(std::uint64_t channel, const Json& message) = 0;
  // Whether the page that created the channel is still there.
  virtual bool alive(std::uint64_t channel) const = 0;
  // Whether the page numbered `page` (Invocation::page) is still the one shown; a sink that does not
  // number its pages keeps every page.
  virtual bool page_shown(std::uint64_t /*page*/) const { return true; }
  // The event loop of the thread that delivers messages, where an Edge WebSocket can be read
  // directly (none: sockets are read on a thread of their own).
  virtual std::shared_ptr<core::edge_link::SocketReadLoop> socket_read_loop() { return nullptr; }
};

struct ConfirmRequest {
  std::string title;
  std::string message;
  std::string confirm_label;
};

struct TextInputRequest {
  std::string title;
  std::string message;
  std::string initial;  // the text the box starts with
  bool secret = false;  // typed characters are hidden
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.img"
};

struct FileOpenRequest {
  std::string title;
  std::vector<FileFilter> filters;
  std::string initial_path;  // the file the dialog starts on (empty: the dialog's own choice)
};

// The native dialogs that commands ask through. Each blocks the asking (blocking-pool) thread until
// the person closes it, and throws when it cannot be shown.
class ConfirmationDialog {
 public:
  virtual ~ConfirmationDialog() = default;
  // Two buttons, the caller's label and "Cancel": true only when the confirming button was pressed.
  virtual bool ask(const ConfirmRequest& request) = 0;
  // A text input box: the text, or nothing when cancelled.
  virtual std::optional<std::string> input_text(const TextInputRequest&) {
    throw std::runtime_error("no text input dialog");
  }
  // A dialog for choosing one existing file: its path, or nothing when cancelled.
  virtual std::optional<std::string> open_file(const FileOpenRequest&) { throw std::runtime_error("no file dialog"); }
};

struct App {
  async::Runtime* runtime = nullptr;
  ServiceState state;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<ConfirmationDialog> dialogs;
  std::shared_ptr<ChannelSink> channels;
  // The commands of device_work_commands() that are running now; the dispatcher counts them.
  DeviceWork device_work;
  // Where the synchronous commands with file or resolver work run: on the blocking pool, one at a
  // time, in the order of the calls.
  std::shared_ptr<boost::asio::strand<boost::asio::thread_pool::executor_type>> blocking_lane;

  void emit(const std::string& name, const Json& payload) const {
    if (events) events->emit(name, payload);
  }
};

// A successful answer that its command wrote as compact JSON text itself, as pieces whose
// concatenation is the text: a large string inside it (a proxied Edge body) is a piece of its own,
// moved there, and is neither copied into a JSON tree nor written out again on its way to the page.
struct JsonText {
  std::vector<std::string> pieces;

  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& p : pieces) n += p.size();
    return n;
  }
  std::string joined() const {
    std::string out;
    out.reserve(size());
    for (const auto& p : pieces) out += p;
    return out;
  }
};

// Accepts exactly one answer; later answers are dropped.
class Responder {
 public:
  virtual ~Responder() = default;
  void resolve(Json value) {
    if (!answered_.exchange(true)) deliver(true, std::move(value));
  }
  void resolve_text(JsonText text) {
    if (!answered_.exchange(true)) deliver_text(std::move(text));
  }
  void reject(Json error) {
    if (!answered_.exchange(true)) deliver(false, std::move(error));
  }
  bool answered() const { return answered_.load(); }

 protected:
  virtual void deliver(bool ok, Json value) = 0;
  // Responders that pass text on as it stands take it so; to the others it is the value it writes.
  virtual void deliver_text(JsonText text) { deliver(true, Json::parse(text.joined())); }

 private:
  std::atomic<bool> answered_{false};
};

// A command's answer: a JSON value, or an error value (a JSON string in all but one command).
using Reply = Result<Json, Json>;

}  // namespace halvora::desktop
