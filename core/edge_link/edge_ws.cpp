// The socket table, the commands' checks and run_edge_socket, the task behind each socket.
#include "core/edge_link/edge_ws.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "core/async/wait_list.hpp"
#include "core/edge_link/base64.hpp"
#include "core/edge_link/cert_verifier.hpp"
#include "core/edge_link/edge_fetch.hpp"
#include "core/edge_link/edge_tls.hpp"
#include "core/net/session_guard.hpp"
#include "core/net/websocket.hpp"

namespace halvora::core::edge_link {

namespace {

using Json = nlohmann::ordered_json;
namespace asio = boost::asio;

constexpr std::uint16_t kGoingAway = 1001;
constexpr std::uint16_t kAbnormal = 1006;

// One socket's queue: the commands of the web interface, and how reading ended (the reader sends
// text and binary events itself), in the order they arrived. Once the socket is open and the
// queue is empty, a text or binary command is written straight away by the thread that sends it
// (under the queue's lock, so it cannot overtake a command still queued); that saves the hand-off
// to the socket's thread.
struct PageGone {};
struct WriteFailed {};
struct Inbox {
  using Item = std::variant<EdgeSocketCommand, Result<net::WsMessage>, PageGone, WriteFailed>;
  std::mutex m;
  std::deque<Item> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::optional<net::WebSocket> open_socket;  // set once the socket is open
  bool direct = false;  // the task waits with an empty queue: senders may write themselves
  async::WaitList waiters;

  bool push(Item item) {
    {
      std::lock_guard lk(m);
      if (receiver_gone) return false;
      items.push_back(std::move(item));
    }
    waiters.notify_all();
    return true;
  }

  // A command of the web interface: written at once when it may be, else queued.
  bool push_command(EdgeSocketCommand command) {
    {
      std::lock_guard lk(m);
      if (receiver_gone) return false;
      if (direct && items.empty() && !std::holds_alternative<WsClose>(command)) {
        auto& ws = *open_socket;
        const Status sent = std::holds_alternative<WsText>(command) ? ws.send_text(std::get<WsText>(command).text)
                                                                    : ws.send_binary(std::get<WsBinary>(command).bytes);
        // After the socket's own Close a message is dropped, as it would be from the queue.
        if (sent || ws.close_sent()) return true;
        direct = false;
        items.push_back(Item(WriteFailed{}));
      } else {
        items.push_back(Item(std::move(command)));
      }
    }
    waiters.notify_all();
    return true;
  }

  void attach(net::WebSocket ws) {
    std::lock_guard lk(m);
    open_socket = std::move(ws);
  }

  // The next item; nothing once no sender is left and everything was taken.
  async::Task<std::optional<Item>> next() {
    for (;;) {
      std::uint64_t gen;
      {
        std::lock_guard lk(m);
        if (!items.empty()) {
          direct = false;  // until this item is dealt with
          Item item = std::move(items.front());
          items.pop_front();
          co_return std::optional<Item>(std::move(item));
        }
        if (senders == 0) co_return std::nullopt;
        direct = open_socket.has_value();
        gen = waiters.generation();
      }
      co_await waiters.async_wait(gen, asio::use_awaitable);
    }
  }

  bool ended() {
    std::lock_guard lk(m);
    return receiver_gone;
  }

  void end() {
    {
      std::lock_guard lk(m);
      receiver_gone = true;
      direct = false;
      items.clear();
      open_socket.reset();
    }
    waiters.notify_all();
  }
};

// A sending end of a socket's queue; the queue counts them.
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) { add(); }
  CommandSender(const CommandSender& o) : inbox_(o.inbox_) { add(); }
  CommandSender& operator=(const CommandSender&) = delete;
  ~CommandSender() {
    bool last;
    {
      std::lock_guard lk(inbox_->m);
      last = --inbox_->senders == 0;
    }
    if (last) inbox_->waiters.notify_all();
  }
  bool send(EdgeSocketCommand command) const { return inbox_->push_command(std::move(command)); }

 private:
  void add() {
    std::lock_guard lk(inbox_->m);
    ++inbox_->senders;
  }
  std::shared_ptr<Inbox> inbox_;
};

struct TableEntry {
  std::shared_ptr<CommandSender> sender;
  std::uint64_t channel = 0;
};

// The table lock is a plain mutex held for one insert, look-up or removal; it cannot be left in
// an unusable state, so "WebSocket table is unavailable" never arises.
struct Table {
  std::mutex m;
  std::map<std::uint32_t, TableEntry> entries;
};

Table& table() {
  static Table t;
  return t;
}

std::atomic<std::uint32_t> next_socket_id{1};

Result<std::shared_ptr<CommandSender>> ws_table_entry(std::uint32_t id) {
  auto& t = table();
  std::lock_guard lk(t.m);
  auto it = t.entries.find(id);
  if (it == t.entries.end()) return fail(std::string(kWsClosedText));
  return std::make_shared<CommandSender>(*it->second.sender);
}

void remove_ws_entry(std::uint32_t id) {
  std::shared_ptr<CommandSender> dropped;  // released outside the lock
  auto& t = table();
  std::lock_guard lk(t.m);
  auto it = t.entries.find(id);
  if (it == t.entries.end()) return;
  dropped = std::move(it->second.sender);
  t.entries.erase(it);
}

struct SocketJob {
  std::uint32_t id = 0;
  Url url;
  std::string fingerprint;
  std::string origin;  // the https origin whose pin `fingerprint` is
  std::optional<net::AdmittedSocket> admitted;  // set before anything connects
  SocketEventSink events;
  std::shared_ptr<SocketReadLoop> read_loop;
  std::shared_ptr<Inbox> inbox;
};

bool send_socket_event(const SocketJob& job, Json event) {
  try {
    return job.events && job.events(event);
  } catch (const std::exception& e) {
    log::target("halvora_desktop_lib::edge_ws")
        ->warn(log::with_fields("edge_ws: cannot deliver a socket event", {{"error", e.what()}}));
    return false;
  }
}

Json open_event(const std::string& protocol) {
  Json e;
  e["type"] = "open";
  e["protocol"] = protocol;
  return e;
}

Json close_event(std::uint16_t code, const std::string& reason) {
  Json e;
  e["type"] = "close";
  e["code"] = code;
  e["reason"] = reason;
  return e;
}

Json error_event(const std::string& message) {
  Json e;
  e["type"] = "error";
  e["message"] = message;
  return e;
}

Json message_event(const net::WsMessage& m) {
  Json e;
  if (m.kind == net::WsMessage::Kind::Text) {
    e["type"] = "text";
    e["data"] = m.data;
  } else {
    e["type"] = "binary";
    e["dataBase64"] = base64_encode(m.data);
  }
  return e;
}

// Runs beside the pump on the same strand. Text and binary messages go to the page from here (one
// hop less per message); how reading ended goes to the pump, which ends the socket. Nothing is sent
// once the pump has ended the socket, so "close" stays the last event.
async::Task<void> read_on_strand(std::shared_ptr<SocketJob> job, net::WebSocket ws) {
  for (;;) {
    auto message = co_await ws.read();
    if (job->inbox->ended()) co_return;
    if (message && message->kind != net::WsMessage::Kind::Close) {
      if (send_socket_event(*job, message_event(*message))) continue;
      job->inbox->push(Inbox::Item(PageGone{}));
      co_return;
    }
    // Reading ends when writing failed too; that failure ends the socket without an "error".
    if (!message && ws.send_failed()) {
      job->inbox->push(Inbox::Item(WriteFailed{}));
      co_return;
    }
    job->inbox->push(Inbox::Item(std::move(message)));
    co_return;
  }
}

// How many bytes a socket read on the event loop's thread takes from the socket at one turn of the
// loop; then the loop's other work gets its turn.
constexpr std::size_t kLoopReadBudget = 256 * 1024;

// The same as read_on_strand, on the event loop's thread for one readable turn: every message that can
// be read now goes to the page. False once reading ended (the pump then ends the socket).
bool read_on_loop(const SocketJob& job, net::WebSocket& ws) {
  std::size_t budget = kLoopReadBudget;
  for (;;) {
    if (job.inbox->ended()) return false;
    auto message = ws.read_now(budget);
    if (message && !message->has_value()) return true;  // the rest is not there yet
    if (message && (*message)->kind != net::WsMessage::Kind::Close) {
      if (send_socket_event(job, message_event(**message))) continue;
      job.inbox->push(Inbox::Item(PageGone{}));
      return false;
    }
    if (!message && ws.send_failed()) {
      job.inbox->push(Inbox::Item(WriteFailed{}));
      return false;
    }
    job.inbox->push(message ? Inbox::Item(Result<net::WsMessage>(std::move(**message)))
                            : Inbox::Item(Result<net::WsMessage>(fail(std::move(message).error()))));
    return false;
  }
}

// Runs on the connection's strand from "open" to the end.
async::Task<void> pump(std::shared_ptr<SocketJob> job, net::WebSocket ws) {
  std::uint16_t code = kAbnormal;
  std::string reason;
  bool page_gone = !send_socket_event(*job, open_event(ws.protocol()));
  std::function<void()> stop_watching;
  if (!page_gone) {
    job->inbox->attach(ws);
    if (job->read_loop) {
      ws.read_now_only();
      stop_watching = job->read_loop->watch(ws.descriptor(), [job, ws]() mutable { return read_on_loop(*job, ws); });
    } else {
      asio::co_spawn(ws.executor(), read_on_strand(job, ws), asio::detached);
    }
  }

  while (!page_gone) {
    auto item = co_await job->inbox->next();
    if (!item) break;  // no sending end left
    if (auto* command = std::get_if<EdgeSocketCommand>(&*item)) {
      if (auto* text = std::get_if<WsText>(command)) {
        if (!ws.send_text(text->text)) break;
      } else if (auto* binary = std::get_if<WsBinary>(command)) {
        if (!ws.send_binary(binary->bytes)) break;
      } else {
        auto& close = std::get<WsClose>(*command);
        code = close.code;
        reason = close.reason;
        (void)ws.send_close(close.code, close.reason);
        break;
      }
      continue;
    }
    if (std::holds_alternative<PageGone>(*item)) {
      page_gone = true;
      break;
    }
    if (std::holds_alternative<WriteFailed>(*item)) break;
    auto& incoming = std::get<Result<net::WsMessage>>(*item);
    if (!incoming) {
      page_gone = !send_socket_event(*job, error_event(incoming.error()));
      break;
    }
    code = incoming->close_code;
    reason = incoming->close_reason;
    break;
  }

  if (page_gone) {
    // Nobody listens any more: tell the Edge this side is going away rather than leaving the
    // socket open until the Edge ends it.
    code = kGoingAway;
    reason.clear();
    (void)ws.send_close(kGoingAway, "");
  }
  co_await ws.close_send_side();
  remove_ws_entry(job->id);
  job->inbox->end();
  if (stop_watching) stop_watching();  // nothing is read after this, so "close" stays the last event
  send_socket_event(*job, close_event(code, reason));
  ws.drop();
}

void fail_before_open(SocketJob& job, const std::string& message) {
  job.inbox->end();  // commands queued so far are dropped unsent
  send_socket_event(job, error_event(message));
  send_socket_event(job, close_event(kAbnormal, ""));
  remove_ws_entry(job.id);
}

async::Task<void> run_edge_socket(std::shared_ptr<SocketJob> job) {
  // Arguments of the coroutines below are named first: g++ 12 destroys temporaries that are passed
  // to a coroutine inside a co_await expression twice.
  auto verifier = EdgeCertVerifier::create(Pin{job->fingerprint, job->origin});
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kWsHandshakeTimeout);
  net::AdmittedSocket admitted = *job->admitted;
  auto ws = co_await open_edge_socket(std::move(admitted), verifier, limit);
  if (!ws) {
    fail_before_open(*job, ws.error());
    co_return;
  }
  net::WebSocket socket = std::move(ws).value();
  auto ex = socket.executor();
  co_await asio::co_spawn(ex, pump(job, socket), asio::use_awaitable);
}

// The request target: the path and the query, as the URL serializes them.
std::optional<std::string> request_target(const Url& url) {
  if (url.has_opaque_path()) return std::nullopt;
  std::string target = url.pathname();
  if (url.query()) target += "?" + *url.query();
  if (target.empty() || target.front() != '/') return std::nullopt;
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  return target;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

Result<std::uint32_t> edge_ws_open(async::Runtime& runtime, std::string_view url_text,
                                   const std::vector<std::string>& protocols, std::uint64_t channel,
                                   SocketEventSink events, std::shared_ptr<SocketReadLoop> read_loop) {
  auto pinned = resolve_pinned_edge_url(url_text, "wss");
  if (!pinned) return fail(pinned.error());

  auto job = std::make_shared<SocketJob>();
  job->url = pinned->url;
  job->fingerprint = pinned->fingerprint;
  job->origin = pinned->origin;
  job->events = std::move(events);
  job->read_loop = std::move(read_loop);

  auto host = job->url.host();
  auto target = request_target(job->url);
  if (!host || host->empty() || !target) return fail("WebSocket URL is not valid");
  net::WsOpeningRequest req(net::Sender::Page);
  req.target = *target;
  req.key = net::ws_make_key();
  req.headers = {{"Host", job->url.host_and_port()},
                 {"Connection", "Upgrade"},
                 {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", req.key}};
  if (!protocols.empty()) {
    std::string joined;
    for (const auto& p : protocols) {
      if (!joined.empty()) joined += ", ";
      joined += p;
    }
    if (!valid_header_value(joined)) return fail("WebSocket protocol is not valid");
    req.headers.emplace_back("Sec-WebSocket-Protocol", joined);
    req.protocols = protocols;
  }
  // The session guard sees the socket before anything connects: a token goes only to the server that
  // issued it, in the URL or a subprotocol.
  auto admitted = net::admit_socket(job->url, std::move(req));
  if (!admitted) return fail("WebSocket not opened: " + admitted.error().message);
  job->admitted.emplace(std::move(admitted).value());

  job->id = next_socket_id.fetch_add(1);
  job->inbox = std::make_shared<Inbox>();
  {
    auto& t = table();
    std::lock_guard lk(t.m);
    t.entries[job->id] = TableEntry{std::make_shared<CommandSender>(job->inbox), channel};
  }
  // On the lane: a message from the Edge crosses to the page's thread once (see spawn_on_lane), or not at
  // all when it is read on the page's own loop; one from the page is usually written by the thread
  // that sends it (see Inbox).
  runtime.spawn_on_lane([job] { return run_edge_socket(job); }, "edge_ws");
  return job->id;
}

Status edge_ws_send(std::uint32_t id, const std::optional<std::string>& text,
                    const std::optional<std::string>& binary_base64) {
  if (text.has_value() == binary_base64.has_value()) return fail("Send text or binary data");
  EdgeSocketCommand command;
  if (binary_base64) {
    auto bytes = base64_decode(*binary_base64);
    if (!bytes) return fail("WebSocket data is not valid");
    command = WsBinary{std::move(*bytes)};
  } else {
    command = WsText{*text};
  }
  auto sender = ws_table_entry(id);
  if (!sender) return fail(sender.error());
  if (!(*sender)->send(std::move(command))) return fail(std::string(kWsClosedText));
  return {};
}

Status edge_ws_close(std::uint32_t id, std::uint16_t code, std::string reason) {
  if (!net::ws_close_code_allowed_on_wire(code))
    return fail("WebSocket close code " + std::to_string(code) + " may not be sent");
  if (reason.size() > net::kWsMaxCloseReason) return fail("WebSocket close reason is longer than 123 bytes");
  auto sender = ws_table_entry(id);
  if (sender) (*sender)->send(WsClose{code, std::move(reason)});
  return {};
}

std::size_t close_sockets_of_gone_channels(const std::function<bool(std::uint64_t channel)>& is_gone) {
  std::vector<std::shared_ptr<CommandSender>> senders;
  {
    auto& t = table();
    std::lock_guard lk(t.m);
    for (auto& [id, entry] : t.entries)
      if (is_gone(entry.channel)) senders.push_back(entry.sender);
  }
  for (auto& s : senders) s->send(WsClose{kGoingAway, ""});
  return senders.size();
}

std::size_t open_socket_count() {
  auto& t = table();
  std::lock_guard lk(t.m);
  return t.entries.size();
}

}  // namespace halvora::core::edge_link
