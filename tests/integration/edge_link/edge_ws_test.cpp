// WebSockets to the fake Edge with messages sent from several threads at once, a message too large
// for the socket to take at once, and sends racing the Edge's close.
#include "core/edge_link/edge_ws.hpp"

#include <condition_variable>
#include <thread>

#include "core/edge_link/base64.hpp"
#include "core/edge_link/pin_store.hpp"
#include "edge_test_support.hpp"

namespace halvora::core::edge_link {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Records a socket's events in order.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> list;

  SocketEventSink sink() {
    return [this](const Json& e) {
      std::lock_guard lk(m);
      list.push_back(e);
      cv.notify_all();
      return true;
    };
  }
  // Waits until `done` holds for the events so far; false after 20 s.
  template <class Pred>
  bool wait(Pred done) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 60s, [&] { return done(list); });
  }
  std::vector<Json> snapshot() {
    std::lock_guard lk(m);
    return list;
  }
};

bool has_type(const std::vector<Json>& events, std::string_view type) {
  return std::any_of(events.begin(), events.end(), [&](const Json& e) { return e["type"] == type; });
}

std::size_t count_type(const std::vector<Json>& events, std::string_view type) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const Json& e) { return e["type"] == type; }));
}

class EdgeSocketTest : public testing::EdgeTestBase {
 protected:
  void SetUp() override {
    EdgeTestBase::SetUp();
    ASSERT_TRUE(save_edge_pin(edge_pins_path().value(), edge_.base(), edge_.fingerprint()).ok());
  }
  // Opens the fake Edge's WebSocket `path` and waits for "open".
  std::uint32_t open(const std::string& path, Events& events) {
    auto id = edge_ws_open(rt_, "wss://127.0.0.1:" + std::to_string(edge_.port()) + path, {}, 1, events.sink());
    EXPECT_TRUE(id.ok()) << id.error();
    EXPECT_TRUE(events.wait([](const auto& l) { return has_type(l, "open") || has_type(l, "close"); }));
    EXPECT_EQ(events.snapshot().front()["type"], "open");
    return id.ok() ? *id : 0;
  }
  sim::FakeEdgeProcess edge_;
};

TEST_F(EdgeSocketTest, InterimAnswersBeforeTheUpgradeAreSkipped) {
  Events events;
  const auto id = open("/ws/echo?interim=1", events);
  ASSERT_TRUE(edge_ws_send(id, std::string("after 100 and 103"), std::nullopt).ok());
  ASSERT_TRUE(events.wait([](const auto& l) { return has_type(l, "text"); }));
  EXPECT_EQ(events.snapshot().at(1)["data"], "after 100 and 103");
  EXPECT_TRUE(edge_ws_close(id, 1000, "").ok());
  // The socket reports into `events` until its close arrives; leaving earlier lets it write into a dead sink.
  ASSERT_TRUE(events.wait([](const auto& l) { return has_type(l, "close"); }));
}

TEST_F(EdgeSocketTest, SendersOnSeveralThreadsKeepTheirOwnOrder) {
  Events events;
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

TEST_F(EdgeSocketTest, MessagesAfterOneTooLargeForTheSocketFollowItInOrder) {
  Events events;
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

TEST_F(EdgeSocketTest, SendsRacingTheEdgesCloseEndWithThatClose) {
  // The Edge answers "bye" after 50 echoes while a thread keeps sending: every send is either
  // taken or answered "WebSocket is closed" (and then every later one is), and the socket's last
  // event is the Edge's close.
  for (int round = 0; round < 5; ++round) {
    Events events;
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

}  // namespace
}  // namespace halvora::core::edge_link
