// WebSockets to the fake Edge with messages sent from several threads at once, a message too large
// for the socket to take at once, sends racing the Edge's close, and how each of the Edge's ways
// of ending ends the socket. Each case runs with the socket read on its own strand and, where the
// shell's channel sink is built, read on a GLib main loop through that sink.
#include "core/edge_link/edge_ws.hpp"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/edge_link/base64.hpp"
#include "core/edge_link/edge_fetch.hpp"
#include "core/edge_link/changed_certificates.hpp"
#include "core/edge_link/pin_store.hpp"
#include "core/edge_link/unanswered_edges.hpp"
#include "edge_test_support.hpp"
#include "tests/support/eventually.hpp"
#if HALVORA_WS_TEST_MAIN_LOOP
#include <glib.h>

#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/page_channels.hpp"
#endif

namespace halvora::core::edge_link {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::free_port;

enum class ReadOn { Strand, MainLoop };

#if HALVORA_WS_TEST_MAIN_LOOP
// The default GLib main context run on a thread of its own, as the shell's main loop.
class MainLoopThread {
 public:
  MainLoopThread() {
    std::promise<void> running;
    thread_ = std::thread([this, &running] {
      g_main_context_acquire(g_main_context_default());
      loop_ = g_main_loop_new(nullptr, FALSE);
      g_idle_add_once([](gpointer p) { static_cast<std::promise<void>*>(p)->set_value(); }, &running);
      g_main_loop_run(loop_);
      g_main_context_release(g_main_context_default());
    });
    running.get_future().wait();
  }
  ~MainLoopThread() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }

 private:
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};
#endif

// What a socket reported, in order. The sink shares the record, so an event that comes after the
// test is done with it (a close on the way out) still lands somewhere alive. With ReadOn::MainLoop
// the events go through the shell's channel sink, which delivers them on the main loop.
struct Events {
  struct Record {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Json> list;
    std::atomic<bool> page_gone{false};
    std::atomic<int> off_loop{0};  // events delivered elsewhere than on the main loop
  };
  explicit Events(ReadOn on = ReadOn::Strand) {
    if (on == ReadOn::Strand) return;
#if HALVORA_WS_TEST_MAIN_LOOP
    channels_ = std::make_shared<desktop::shell::PageChannelSink>(
        [r = r] { return std::uint64_t{r->page_gone ? 2u : 1u}; },
        [r = r](const Json& msg) {
          if (!desktop::shell::on_main_thread()) ++r->off_loop;
          record(*r, msg["message"]);
        });
#endif
  }
  std::shared_ptr<Record> r = std::make_shared<Record>();

  static void record(Record& r, const Json& e) {
    std::lock_guard lk(r.m);
    r.list.push_back(e);
    r.cv.notify_all();
  }
  SocketEventSink sink() {
    if (channels_)
      return [c = channels_](const Json& e) { return c->send((std::uint64_t{1} << 32) | 1, e); };
    return [r = r](const Json& e) {
      if (r->page_gone) return false;
      record(*r, e);
      return true;
    };
  }
  std::shared_ptr<SocketReadLoop> read_loop() { return channels_ ? channels_->socket_read_loop() : nullptr; }
  // Waits until `done` holds for the events so far; false after 60 s.
  template <class Pred>
  bool wait(Pred done) {
    std::unique_lock lk(r->m);
    return r->cv.wait_for(lk, 60s, [&] { return done(r->list); });
  }
  std::vector<Json> snapshot() {
    std::lock_guard lk(r->m);
    return r->list;
  }
  std::string dump() {
    std::string out;
    for (const auto& e : snapshot()) out += (out.empty() ? "" : " ") + e.dump();
    return out;
  }

 private:
#if HALVORA_WS_TEST_MAIN_LOOP
  std::shared_ptr<desktop::shell::PageChannelSink> channels_;
#else
  struct NoChannels {  // builds without the shell: sockets are read on their strand only
    bool send(std::uint64_t, const Json&) { return false; }
    std::shared_ptr<SocketReadLoop> socket_read_loop() { return nullptr; }
  };
  std::shared_ptr<NoChannels> channels_;
#endif
};

bool has_type(const std::vector<Json>& events, std::string_view type) {
  return std::any_of(events.begin(), events.end(), [&](const Json& e) { return e["type"] == type; });
}

std::size_t count_type(const std::vector<Json>& events, std::string_view type) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const Json& e) { return e["type"] == type; }));
}

class EdgeSocketTest : public testing::EdgeTestBase, public ::testing::WithParamInterface<ReadOn> {
 protected:
  void SetUp() override {
    EdgeTestBase::SetUp();
    ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), edge_.base(), edge_.fingerprint()).ok());
#if HALVORA_WS_TEST_MAIN_LOOP
    if (GetParam() == ReadOn::MainLoop) main_loop_.emplace();
#endif
  }
  void TearDown() override {
    // Every event so far reached the page's thread (the records are kept: the Events are gone).
    for (const auto& r : made_) EXPECT_EQ(r->off_loop.load(), 0);
    EdgeTestBase::TearDown();
  }
  // Opens the fake Edge's WebSocket `path` and waits for "open" (or the end, when it does not open).
  std::uint32_t open(const std::string& path, Events& events) {
    made_.push_back(events.r);  // the record, which outlives the test body's Events
    auto id = edge_ws_open(rt_, "wss://127.0.0.1:" + std::to_string(edge_.port()) + path, {}, 1, events.sink(),
                           events.read_loop());
    EXPECT_TRUE(id.ok()) << id.error();
    EXPECT_TRUE(events.wait([](const auto& l) { return has_type(l, "open") || has_type(l, "close"); }));
    EXPECT_EQ(events.snapshot().front()["type"], "open");
    return id.ok() ? *id : 0;
  }
  // What the fake Edge saw of closes, as [[code, reason], ...].
  Json edge_closes() {
    auto r = testing::run(rt_, edge_fetch(EdgeFetchRequest{edge_.base() + "/ws-stats", "GET", {}, std::nullopt}));
    if (!r) return r.error();
    return Json::parse(base64_decode(r->body_base64).value_or("null"))["closes"];
  }
  sim::FakeEdgeProcess edge_;
  std::vector<std::shared_ptr<Events::Record>> made_;
#if HALVORA_WS_TEST_MAIN_LOOP
  std::optional<MainLoopThread> main_loop_;
#endif
};

TEST_P(EdgeSocketTest, InterimAnswersBeforeTheUpgradeAreSkipped) {
  Events events(GetParam());
  const auto id = open("/ws/echo?interim=1", events);
  ASSERT_TRUE(edge_ws_send(id, std::string("after 100 and 103"), std::nullopt).ok());
  ASSERT_TRUE(events.wait([](const auto& l) { return has_type(l, "text"); }));
  EXPECT_EQ(events.snapshot().at(1)["data"], "after 100 and 103");
  EXPECT_TRUE(edge_ws_close(id, 1000, "").ok());
  // The socket reports into `events` until its close arrives; leaving earlier lets it write into a dead sink.
  ASSERT_TRUE(events.wait([](const auto& l) { return has_type(l, "close"); }));
}

TEST_P(EdgeSocketTest, SendersOnSeveralThreadsKeepTheirOwnOrder) {
  Events events(GetParam());
  const auto id = open("/ws/echo", events);
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!edge_ws_send(id, std::to_string(t) + ":" + std::to_string(i), std::nullopt)) ++failures;
    });
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(events.wait([](const auto& l) { return count_type(l, "text") == kThreads * kEach || has_type(l, "close"); }));

  std::vector<int> next(kThreads, 0);
  for (const auto& e : events.snapshot()) {
    if (e["type"] != "text") continue;
    const auto text = e["data"].get<std::string>();
    const int t = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[t]++) << "sender " << t;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));

  ASSERT_TRUE(edge_ws_close(id, 1000, "done").ok());
  ASSERT_TRUE(events.wait([](const auto& l) { return has_type(l, "close"); }));
  const auto all = events.snapshot();
  EXPECT_EQ(all.back().dump(), R"({"type":"close","code":1000,"reason":"done"})");
  EXPECT_FALSE(has_type(all, "error"));
  EXPECT_EQ(edge_ws_send(id, std::string("late"), std::nullopt).error(), "WebSocket is closed");
}

TEST_P(EdgeSocketTest, MessagesAfterOneTooLargeForTheSocketFollowItInOrder) {
  Events events(GetParam());
  const auto id = open("/ws/echo", events);
  std::string big(12 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 16));
  ASSERT_TRUE(edge_ws_send(id, std::nullopt, base64_encode(big)).ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(edge_ws_send(id, "after " + std::to_string(i), std::nullopt).ok());
  ASSERT_TRUE(events.wait([](const auto& l) { return count_type(l, "text") == 5 || has_type(l, "close"); }));

  const auto all = events.snapshot();
  ASSERT_EQ(all.size(), 7u);
  ASSERT_EQ(all[1]["type"], "binary");
  EXPECT_TRUE(all[1]["dataBase64"].get<std::string>() == base64_encode(big)) << "the echo differs";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(all[2 + i]["data"], "after " + std::to_string(i));
  ASSERT_TRUE(edge_ws_close(id, 1000, "").ok());
  EXPECT_TRUE(events.wait([](const auto& l) { return has_type(l, "close"); }));
}

TEST_P(EdgeSocketTest, SendsRacingTheEdgesCloseEndWithThatClose) {
  // The Edge answers "bye" after 50 echoes while a thread keeps sending: every send is either
  // taken or answered "WebSocket is closed" (and then every later one is), and the socket's last
  // event is the Edge's close.
  for (int round = 0; round < 5; ++round) {
    Events events(GetParam());
    const auto id = open("/ws/bye?after=50", events);
    bool closed_seen = false;
    for (int i = 0; i < 5000; ++i) {
      auto sent = edge_ws_send(id, "m" + std::to_string(i), std::nullopt);
      if (sent) {
        EXPECT_FALSE(closed_seen) << "a send was taken after one was refused";
      } else {
        EXPECT_EQ(sent.error(), "WebSocket is closed");
        closed_seen = true;
      }
    }
    ASSERT_TRUE(events.wait([](const auto& l) { return has_type(l, "close"); }));
    const auto all = events.snapshot();
    EXPECT_EQ(all.back().dump(), R"({"type":"close","code":1001,"reason":"bye"})");
    EXPECT_FALSE(has_type(all, "error"));
    EXPECT_GE(count_type(all, "text"), 50u);
  }
}

// Each way the Edge can end or break a socket gives the page the same events on either reading
// side, and the Edge sees the close the client owes it.
TEST_P(EdgeSocketTest, EachEndingOfTheEdgeReachesThePageInOrder) {
  struct Case {
    std::string path;
    std::string events;    // after "open" (a binary message stands as its size)
    std::string edge_saw;  // the close the Edge saw, "" for none
  };
  const std::string big = std::to_string((3 << 20) + 5);
  const Case cases[] = {
      {"/ws/bye", R"({"type":"close","code":1001,"reason":"bye"})", R"([null,""])"},
      {"/ws/close-nostatus", R"({"type":"close","code":1005,"reason":""})", R"([null,""])"},
      {"/ws/reset",
       R"({"type":"error","message":"the Edge reset the connection without a closing handshake"} {"type":"close","code":1006,"reason":""})",
       ""},
      {"/ws/masked",
       R"({"type":"error","message":"the Edge sent a masked frame"} {"type":"close","code":1006,"reason":""})",
       R"([1002,""])"},
      {"/ws/big-frame",
       R"({"type":"error","message":"a frame of 16777217 bytes is over the limit of 16777216 bytes"} {"type":"close","code":1006,"reason":""})",
       ""},  // the Edge is still writing its frame and never reads the close
      // Many frames over many turns of the loop; then the page closes.
      {"/ws/big-message?size=" + big + "&frame=65536",
       R"({"type":"binary","size":)" + big + R"(} {"type":"close","code":4000,"reason":"enough"})",
       R"([4000,"enough"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto closes_before = edge_closes().size();
    Events events(GetParam());
    const auto id = open(c.path, events);
    ASSERT_TRUE(events.wait([](const auto& l) { return has_type(l, "binary") || has_type(l, "close"); }));
    if (!has_type(events.snapshot(), "close")) {
      EXPECT_TRUE(edge_ws_close(id, 4000, "enough").ok());
    }
    ASSERT_TRUE(events.wait([](const auto& l) { return has_type(l, "close"); }));
    std::string got;
    for (auto e : events.snapshot()) {
      if (e["type"] == "open") continue;
      if (e["type"] == "binary")
        e = Json{{"type", "binary"}, {"size", base64_decode(e["dataBase64"].get<std::string>())->size()}};
      got += (got.empty() ? "" : " ") + e.dump();
    }
    EXPECT_EQ(got, c.events);
    if (c.edge_saw.empty()) continue;
    Json saw = edge_closes();
    for (int i = 0; i < 500 && saw.size() <= closes_before; ++i) {
      std::this_thread::sleep_for(20ms);  // polls the Edge's record until the close is in it
      saw = edge_closes();
    }
    ASSERT_GT(saw.size(), closes_before) << saw.dump();
    EXPECT_EQ(saw.back().dump(), c.edge_saw);
  }
}

// A socket to an Edge that presents another certificate than its pin: one error in the person's words
// before the close, and every screen learns of it.
TEST_P(EdgeSocketTest, AnEdgeWithAnotherCertificateSaysItChanged) {
  const std::string origin = edge_.base();
  ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), origin, std::string(64, '0')).ok());
  Events events(GetParam());
  made_.push_back(events.r);
  auto id = edge_ws_open(rt_, "wss://127.0.0.1:" + std::to_string(edge_.port()) + "/ws/bye", {}, 1, events.sink(),
                         events.read_loop());
  ASSERT_TRUE(id.ok()) << id.error();
  ASSERT_TRUE(events.wait([](const auto& l) { return has_type(l, "close"); }));
  const Json error = {{"type", "error"}, {"message", changed_certificate_text(origin)}};
  EXPECT_EQ(events.dump(), error.dump() + R"( {"type":"close","code":1006,"reason":""})");
  EXPECT_TRUE(certificate_changed(origin));
  clear_certificate_changed(origin);
}

// A socket to a confirmed Edge that does not answer (switched off: its port refuses): one error that
// names it and says so before the close, never the network layer's words.
TEST_P(EdgeSocketTest, AnEdgeThatDoesNotAnswerIsNamed) {
  const auto port = free_port();
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), origin, edge_.fingerprint()).ok());
  Events events(GetParam());
  made_.push_back(events.r);
  auto id = edge_ws_open(rt_, "wss://127.0.0.1:" + std::to_string(port) + "/ws/echo", {}, 1, events.sink(),
                         events.read_loop());
  ASSERT_TRUE(id.ok()) << id.error();
  ASSERT_TRUE(events.wait([](const auto& l) { return has_type(l, "close"); }));
  const Json error = {{"type", "error"}, {"message", unanswered_edge_text(origin, EdgeWork::Socket)}};
  EXPECT_EQ(events.dump(), error.dump() + R"( {"type":"close","code":1006,"reason":""})");
}

// A page that went away stops its socket at the next message: the Edge is told 1001 "going away"
// and nothing more reaches the page.
TEST_P(EdgeSocketTest, AMessageForAGonePageClosesTheSocketGoingAway) {
  const auto closes_before = edge_closes().size();
  Events events(GetParam());
  const auto id = open("/ws/echo", events);
  events.r->page_gone = true;
  ASSERT_TRUE(edge_ws_send(id, std::string("nobody listens"), std::nullopt).ok());
  Json saw = edge_closes();
  for (int i = 0; i < 500 && saw.size() <= closes_before; ++i) {
    std::this_thread::sleep_for(20ms);  // polls the Edge's record until the close is in it
    saw = edge_closes();
  }
  ASSERT_GT(saw.size(), closes_before) << saw.dump();
  EXPECT_EQ(saw.back().dump(), R"([1001,""])");
  for (int i = 0; i < 500 && open_socket_count() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(open_socket_count(), 0u);
  EXPECT_EQ(events.dump(), R"({"type":"open","protocol":""})");
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A socket that ended gives its descriptor back, also when it was read on the page's loop, where
// the descriptor spends its time out of the runtime's poller.
TEST_P(EdgeSocketTest, AnEndedSocketClosesItsDescriptor) {
  auto echo_then_end = [&](bool page_closes) {
    Events events(GetParam());
    const auto id = open(page_closes ? "/ws/echo" : "/ws/bye?after=1", events);
    ASSERT_TRUE(edge_ws_send(id, std::string("ping"), std::nullopt).ok());
    ASSERT_TRUE(events.wait([](const auto& l) { return has_type(l, "text") || has_type(l, "close"); }));
    if (page_closes) {
      ASSERT_TRUE(edge_ws_close(id, 1000, "").ok());
    }
    ASSERT_TRUE(events.wait([](const auto& l) { return has_type(l, "close"); }));
  };
  echo_then_end(true);  // what the first connection sets up for the process (resolver, TLS) stays
  const auto before = open_descriptors();  // at most one more, should that socket not be dropped yet
  echo_then_end(true);
  echo_then_end(false);
  halvora::test::eventually([&] { return open_descriptors() <= before; });
  EXPECT_LE(open_descriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(ReadOn, EdgeSocketTest,
#if HALVORA_WS_TEST_MAIN_LOOP
                         ::testing::Values(ReadOn::Strand, ReadOn::MainLoop),
#else
                         ::testing::Values(ReadOn::Strand),
#endif
                         [](const auto& info) { return info.param == ReadOn::Strand ? "Strand" : "MainLoop"; });

}  // namespace
}  // namespace halvora::core::edge_link
