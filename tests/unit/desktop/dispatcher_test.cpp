#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/net/session_guard.hpp"
#include "desktop/confirm.hpp"
#include "invoke_fixture.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::desktop {
namespace {

using testing::Harness;

TEST(CommandTable, SeventyNineUniqueNamesTwelveSynchronous) {
  auto table = command_table();
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : table) {
    names.insert(c.name);
    if (c.mode == Mode::Sync) ++sync;
  }
  EXPECT_EQ(table.size(), 79u);
  EXPECT_EQ(names.size(), 79u);
  EXPECT_EQ(sync, 12);
}

TEST(Dispatcher, UnknownNamesAreNotFound) {
  Harness h;
  for (const char* name : {"get_ble_status ", "Get_ble_status", "", "GET_BLE_STATUS"}) {
    auto a = h.invoke(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json("Command " + std::string(name) + " not found"));
  }
  // A name of 32 MiB is not repeated whole: its first 100 characters and "...".
  auto a = h.invoke(std::string(32u << 20, 'x'));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("Command " + std::string(100, 'x') + "... not found"));
}

TEST(Dispatcher, ArgumentErrorsNameKeyCommandAndReason) {
  Harness h;
  struct Case {
    const char* command;
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {"ble_sync_device", "{}",
       "invalid args `serialNumber` for command `ble_sync_device`: command ble_sync_device missing required key "
       "serialNumber"},
      {"ble_sync_device", R"({"serialNumber":"12"})",
       "invalid args `serialNumber` for command `ble_sync_device`: invalid type: string \"12\", expected i64"},
      {"ble_sync_device", R"({"serialNumber":1.5,"accessToken":"t"})",
       "invalid args `serialNumber` for command `ble_sync_device`: invalid type: floating point `1.5`, expected i64"},
      {"ble_sync_device", R"({"serialNumber":9223372036854775808})",
       "invalid args `serialNumber` for command `ble_sync_device`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      // The first bad argument decides; later ones are not read.
      {"ble_sync_device", R"({"serialNumber":1})",
       "invalid args `accessToken` for command `ble_sync_device`: command ble_sync_device missing required key "
       "accessToken"},
      {"edge_ws_send", R"({"id":4294967296})",
       "invalid args `id` for command `edge_ws_send`: invalid value: integer `4294967296`, expected u32"},
      {"edge_ws_close", R"({"id":1,"code":65536})",
       "invalid args `code` for command `edge_ws_close`: invalid value: integer `65536`, expected u16"},
      {"ble_configure_lora", R"({"serialNumber":1,"network":"EU868","intervalMinutes":-1})",
       "invalid args `intervalMinutes` for command `ble_configure_lora`: invalid value: integer `-1`, expected u8"},
      {"pair_qel_controller", R"({"serialNumber":1,"bondOnly":"yes"})",
       "invalid args `bondOnly` for command `pair_qel_controller`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto a = h.invoke(c.command, Json::parse(c.args));
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.value, Json(c.text));
  }
  // No work of the command happened: no dialog was shown.
  EXPECT_TRUE(h.dialog->asked.empty());
}

TEST(Dispatcher, ArgumentErrorsQuoteAtMostTwoHundredCharactersEscaped) {
  Harness h;
  // A megabyte that starts with a right-to-left override and carries control characters.
  std::string value = "\xe2\x80\xae\x1b[2J\n";
  value += std::string((1 << 20) - value.size(), 'x');
  auto a = h.invoke("ble_sync_device", Json{{"serialNumber", value}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("invalid args `serialNumber` for command `ble_sync_device`: invalid type: string "
                          "\"\\u202e\\u001b[2J\\n" + std::string(194, 'x') +
                          "\" (first 200 of 1048574 characters), expected i64"));
}

TEST(Dispatcher, OptionalArgumentsAcceptAbsentAndNull) {
  Harness h;
  // Past the argument check, the command itself answers.
  auto a = h.invoke("ble_stop_live_monitor", Json::parse(R"({"sessionId":null})"));
  EXPECT_EQ(a.value, Json("no live monitor is running"));
  a = h.invoke("ble_stop_live_monitor");
  EXPECT_EQ(a.value, Json("no live monitor is running"));
}

// Every command is built: each has the handler of its mode (a missing one would answer
// "NAME is not available in this build yet").
TEST(CommandTable, EveryCommandHasTheHandlerOfItsMode) {
  for (const auto& c : command_table()) {
    // Exactly one handler, of the command's mode (an asynchronous one answers with a value or with text).
    if (c.mode == Mode::Sync) EXPECT_TRUE(c.sync != nullptr && c.run == nullptr && c.run_text == nullptr) << c.name;
    else EXPECT_TRUE((c.run != nullptr) != (c.run_text != nullptr) && c.sync == nullptr) << c.name;
  }
  EXPECT_EQ(not_available_text("x"), "x is not available in this build yet");
}

// A command's answer written as text reaches a responder that takes only values as the value the
// text writes, once: later answers are dropped as for any other.
TEST(Responder, TextReachesAValueResponderAsItsValue) {
  struct Values : Responder {
    std::vector<std::pair<bool, Json>> got;
    void deliver(bool ok, Json value) override { got.emplace_back(ok, std::move(value)); }
  } r;
  r.resolve_text(JsonText{{R"({"status":200,"headers":[["a","b\tc"]],"bodyBase64":")", "aGk=", R"("})"}});
  r.resolve(Json(1));
  r.reject(Json("late"));
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_TRUE(r.got[0].first);
  EXPECT_EQ(r.got[0].second.dump(), R"({"status":200,"headers":[["a","b\tc"]],"bodyBase64":"aGk="})");
}

// A responder that records whether the answer came before the dispatcher returned.
class OrderResponder : public Responder {
 public:
  std::atomic<bool> dispatcher_returned{false};
  std::promise<bool> answered_after_return;

 protected:
  void deliver(bool, Json) override { answered_after_return.set_value(dispatcher_returned.load()); }
};

TEST(Dispatcher, AsyncCommandsAnswerFromTheirTask) {
  Harness h;
  auto r = std::make_shared<OrderResponder>();
  auto f = r->answered_after_return.get_future();
  // Hold the runtime's threads off the task until the dispatcher has returned.
  std::promise<void> gate;
  auto gate_f = gate.get_future().share();
  for (int i = 0; i < 64; ++i) {
    boost::asio::post(h.services->runtime->context(), [gate_f] { gate_f.wait(); });
  }
  Invocation inv{"get_ble_status", Json::object(), r, &h.services->app};
  EXPECT_TRUE(invoke_handler(std::move(inv)));
  r->dispatcher_returned = true;
  gate.set_value();
  EXPECT_TRUE(f.get());
}

// Records on which thread, and as which of a run of calls, an answer came.
class ThreadResponder : public Responder {
 public:
  ThreadResponder(std::atomic<int>* order, int* position) : order_(order), position_(position) {}
  std::promise<std::thread::id> answered;

 protected:
  void deliver(bool, Json) override {
    *position_ = order_->fetch_add(1);
    answered.set_value(std::this_thread::get_id());
  }

 private:
  std::atomic<int>* order_;
  int* position_;
};

TEST(Dispatcher, FileAndResolverCommandsRunOffTheCallingThreadInCallOrder) {
  const halvora::test::TempFolder dir("halvora-lane");
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  Harness h;
  const std::vector<std::pair<std::string, bool>> calls = {
      {"read_edge_config", true},    {"lan_ipv4_addresses", true}, {"edge_pinned_origins", true},
      {"edge_servers_read", true},   {"edge_forget_certificate", true}, {"read_edge_config", true},
      {"discover_edge_servers", false},
  };
  // The lane is held until every call has been made.
  std::promise<void> gate;
  boost::asio::post(*h.services->app.blocking_lane, [f = gate.get_future().share()] { f.wait(); });
  std::atomic<int> order{0};
  std::vector<int> positions(calls.size(), -1);
  std::vector<std::future<std::thread::id>> threads;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto r = std::make_shared<ThreadResponder>(&order, &positions[i]);
    threads.push_back(r->answered.get_future());
    Json args = calls[i].first == "edge_forget_certificate" ? Json{{"origin", "https://a.b"}} : Json::object();
    dispatch(Invocation{calls[i].first, std::move(args), r, &h.services->app});
  }
  // The command without such work answered at once, on this thread.
  EXPECT_EQ(threads.back().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  gate.set_value();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(threads[i].wait_for(std::chrono::seconds(20)), std::future_status::ready) << calls[i].first;
    EXPECT_EQ(threads[i].get() != std::this_thread::get_id(), calls[i].second) << calls[i].first;
  }
  // The others one after the other, in call order.
  EXPECT_EQ(positions.back(), 0);
  for (std::size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(positions[i], static_cast<int>(i) + 1);
}

TEST(Dispatcher, DiscoverEdgeServersIsAlwaysEmpty) {
  Harness h;
  for (const char* args : {"{}", R"({"x":1})", "[1,2]", "null"}) {
    auto a = h.invoke("discover_edge_servers", Json::parse(args));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, Json::array());
  }
}

// The page asks which Edge issued a token before it uses a pasted one: the token as a whole, or one
// that lies within the pasted text; and, for a paste, whether the text is a session for the server it
// is pasted for. A token pasted for the cloud that is one there is the cloud's from then on.
TEST(Dispatcher, GetSessionIssuerAnswersTheEdgeThatIssuedAToken) {
  Harness h;
  net::claim_session("issued.by.edge-a.eyJzdWIiOiJhIn0.sig", "https://10.0.0.1:8443", net::Claim::SignIn);
  // Issued by C under a certificate that was forgotten since.
  net::claim_session("issued.by.edge-c.eyJzdWIiOiJjIn0.sig", "https://10.0.0.3:8443", net::Claim::SignIn,
                     std::string(64, 'c'));
  net::note_confirmed_certificate("https://10.0.0.3:8443", std::nullopt);
  const auto answer = [](Json origin, Json refused = nullptr, bool replaced = false) {
    return Json{{"origin", std::move(origin)}, {"certificateReplaced", replaced}, {"refused", std::move(refused)}};
  };
  const std::string replaced_words =
      "This token is not used: it was issued under a certificate of Edge https://10.0.0.3:8443 that is no longer "
      "confirmed on this computer. Sign in to Edge https://10.0.0.3:8443 again.";
  const std::string a = "https://10.0.0.1:8443";
  const std::string for_the_cloud = "This token was issued by Edge " + a +
                                    ", so it is not used for the Halvora cloud. Paste it for Edge " + a +
                                    ", or paste a token of the Halvora cloud.";
  const struct {
    const char* args;
    bool ok;
    Json value;
  } cases[] = {
      {R"({"accessToken":"issued.by.edge-a.eyJzdWIiOiJhIn0.sig"})", true, answer(a)},
      {R"({"accessToken":"  issued.by.edge-a.eyJzdWIiOiJhIn0.sig\n"})", true, answer(a)},
      {R"({"accessToken":"\"issued.by.edge-a.eyJzdWIiOiJhIn0.sig\"","forCloud":true})", true, answer(a, for_the_cloud)},
      {R"({"accessToken":"{\"access_token\":\"issued.by.edge-a.eyJzdWIiOiJhIn0.sig\"}"})", true, answer(a)},
      {R"({"accessToken":"issued.by.edge-a.eyJzdWIiOiJhIn0.sig","forEdge":"https://10.0.0.1:8443"})", true, answer(a)},
      {R"({"accessToken":"issued.by.edge-a.eyJzdWIiOiJhIn0.sig","forEdge":"https://10.0.0.2:8443"})", true,
       answer(a, "This token was issued by Edge " + a + ", so it is not used for Edge https://10.0.0.2:8443. Paste it "
                 "for Edge " + a + ", or paste a token of Edge https://10.0.0.2:8443.")},
      {R"({"accessToken":"issued.by.edge-c.eyJzdWIiOiJjIn0.sig"})", true, answer("https://10.0.0.3:8443", nullptr, true)},
      {R"({"accessToken":"issued.by.edge-c.eyJzdWIiOiJjIn0.sig","forEdge":"https://10.0.0.3:8443"})", true,
       answer("https://10.0.0.3:8443", replaced_words, true)},
      {R"({"accessToken":"issued.by.edge-c.eyJzdWIiOiJjIn0.sig","forCloud":true})", true,
       answer("https://10.0.0.3:8443", replaced_words, true)},
      {R"({"accessToken":"pasted.by.hand.eyJzdWIiOiJiIn0.sig"})", true, answer(nullptr)},
      {R"({"accessToken":"pasted.by.hand.eyJzdWIiOiJiIn0.sig","forEdge":"https://10.0.0.2:8443","forCloud":null})",
       true, answer(nullptr)},
      {R"({"accessToken":"pasted.for.the.cloud.eyJzdWIiOiJjIn0.sig","forCloud":true})", true, answer(nullptr)},
      {R"({"accessToken":""})", true, answer(nullptr)},
      {R"({})", false, Json()},  // the argument is required
      {R"({"accessToken":7})", false, Json()},
      {R"({"accessToken":"x","forCloud":"yes"})", false, Json()},
      {R"({"accessToken":"x","forEdge":1})", false, Json()},
  };
  for (const auto& c : cases) {
    auto a = h.invoke("get_session_issuer", Json::parse(c.args));
    EXPECT_EQ(a.ok, c.ok) << c.args;
    if (c.ok) {
      EXPECT_EQ(a.value, c.value) << c.args;
    } else {
      EXPECT_TRUE(a.value.is_string()) << c.args;
    }
  }
  // Only the token pasted for the cloud is the cloud's (an Edge's claim of it is refused as the
  // cloud's); the one pasted by hand for an Edge is not, nor Edge A's, pasted within quotes.
  const std::string clouds(net::kCloudTokenClaimedText);
  auto claimed = [](const char* token) { return net::claim_session(token, "https://10.0.0.9:8443", net::Claim::SignIn); };
  EXPECT_EQ(claimed("pasted.for.the.cloud.eyJzdWIiOiJjIn0.sig"), clouds);
  EXPECT_EQ(claimed("pasted.by.hand.eyJzdWIiOiJiIn0.sig"), std::nullopt);
  EXPECT_EQ(claimed("issued.by.edge-a.eyJzdWIiOiJhIn0.sig"),
            "This sign-in is not used: the Edge answered with a session that https://10.0.0.1:8443 issued.");
}

TEST(Confirmation, AnswersOfTheDialog) {
  Harness h;
  auto run = [&](bool answer) {
    h.dialog->answer = answer;
    std::promise<Status> p;
    h.services->runtime->spawn([&]() -> async::Task<void> {
      p.set_value(co_await confirm_native_dialog(h.services->app, "Reset Halvora sensor", "msg", "Reset sensor"));
    });
    return p.get_future().get();
  };
  EXPECT_TRUE(run(true).ok());
  auto no = run(false);
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error(), "operation cancelled in the native confirmation dialog");
  EXPECT_EQ(h.dialog->asked.back().confirm_label, "Reset sensor");
}

class ThrowingDialog : public ConfirmationDialog {
 public:
  bool ask(const ConfirmRequest&) override { throw std::runtime_error("no display"); }
};

TEST(Confirmation, FailedDialogJob) {
  Harness h;
  h.services->app.dialogs = std::make_shared<ThrowingDialog>();
  std::promise<Status> p;
  h.services->runtime->spawn([&]() -> async::Task<void> {
    p.set_value(co_await confirm_native_dialog(h.services->app, "t", "m", "OK"));
  });
  auto r = p.get_future().get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "native confirmation dialog failed");
}

// A dialog that blocks until released, to show that two confirmations are answered independently.
class TwoDialogs : public ConfirmationDialog {
 public:
  bool ask(const ConfirmRequest& r) override {
    std::unique_lock lk(m);
    ++open;
    cv.notify_all();
    cv.wait(lk, [&] { return open == 2; });  // both dialogs are up at the same time
    return r.confirm_label == "Yes";
  }
  std::mutex m;
  std::condition_variable cv;
  int open = 0;
};

TEST(Confirmation, TwoDialogsAtOnce) {
  Harness h;
  h.services->app.dialogs = std::make_shared<TwoDialogs>();
  std::promise<Status> yes, no;
  h.services->runtime->spawn([&]() -> async::Task<void> {
    yes.set_value(co_await confirm_native_dialog(h.services->app, "a", "m", "Yes"));
  });
  h.services->runtime->spawn([&]() -> async::Task<void> {
    no.set_value(co_await confirm_native_dialog(h.services->app, "b", "m", "Go"));
  });
  EXPECT_TRUE(yes.get_future().get().ok());
  EXPECT_EQ(no.get_future().get().error(), "operation cancelled in the native confirmation dialog");
}

}  // namespace
}  // namespace halvora::desktop
