#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crash.hpp"
#include "base/log.hpp"
#include "desktop/crash_reporting.hpp"
#include "loopback_capture.hpp"

namespace halvora::desktop {
namespace {

TEST(Dsn, ParsesReportingAddresses) {
  struct Case {
    const char* text;
    const char* envelope_url;
    const char* key;
  };
  const Case cases[] = {
      {"https://abc@o1.ingest.example.io/42", "https://o1.ingest.example.io/api/42/envelope/", "abc"},
      {"http://pub:secret@127.0.0.1:9000/sub/path/7", "http://127.0.0.1:9000/sub/path/api/7/envelope/", "pub"},
      {"http://k@[::1]:8080/3/", "http://[::1]:8080/api/3/envelope/", "k"},
  };
  for (const auto& c : cases) {
    auto d = parse_dsn(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error();
    EXPECT_EQ(d->envelope_url(), c.envelope_url);
    EXPECT_EQ(d->public_key, c.key);
  }
  for (const char* bad : {"not a dsn", "ftp://k@host/1", "https://host/1", "https://k@host", "https://k@host/",
                          "https://k@:80/1", "https://k@host:99999/1", "https://k@ho st/1"}) {
    EXPECT_FALSE(parse_dsn(bad).ok()) << bad;
  }
}

TEST(Envelope, HeaderItemAndEvent) {
  auto d = parse_dsn("https://abc@example.io/42");
  auto body = build_envelope(*d, SentryEvent{"warning", "BLE pairing failed for serial 1: x", {}, {}},
                             "0123456789abcdef0123456789abcdef", "2026-01-01T00:00:00Z");
  auto first = body.find('\n');
  auto second = body.find('\n', first + 1);
  auto header = nlohmann::json::parse(body.substr(0, first));
  auto item = nlohmann::json::parse(body.substr(first + 1, second - first - 1));
  auto payload = body.substr(second + 1, body.size() - second - 2);
  auto event = nlohmann::json::parse(payload);
  EXPECT_EQ(header["event_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], payload.size());
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["message"]["formatted"], "BLE pairing failed for serial 1: x");
  EXPECT_EQ(event["release"], "5.5.2");
  EXPECT_EQ(event["environment"], "production");
}

class CrashReportingStartTest : public ::testing::Test {
 protected:
  void TearDown() override {
    stop_crash_reporting();  // the worker is joined here, long before the TLS library cleans up at exit
    ::unsetenv("HALVORA_SENTRY_DSN");
  }
};

TEST_F(CrashReportingStartTest, BlankAddressDisablesReporting) {
  for (const char* v : {"", "   ", "\t\n"}) {
    ::setenv("HALVORA_SENTRY_DSN", v, 1);
    auto r = start_crash_reporting([](const HttpPost&) -> bool { ADD_FAILURE() << "nothing may be sent"; return true; });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, CrashReportingStart::Disabled);
    EXPECT_FALSE(crash::reporting_enabled());
    crash::report_message("ignored");
  }
  ::unsetenv("HALVORA_SENTRY_DSN");
  EXPECT_EQ(*start_crash_reporting(), CrashReportingStart::Disabled);
}

TEST_F(CrashReportingStartTest, InvalidAddressStopsStartUp) {
  ::setenv("HALVORA_SENTRY_DSN", "definitely not an address", 1);
  auto r = start_crash_reporting();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("invalid value for DSN", 0), 0u) << r.error();
}

TEST_F(CrashReportingStartTest, MessageReachesLoopbackCaptureServer) {
  testing::LoopbackCapture server;
  ::setenv("HALVORA_SENTRY_DSN", ("http://pubkey@127.0.0.1:" + std::to_string(server.port()) + "/5").c_str(), 1);
  auto r = start_crash_reporting();  // the program's own HTTP transport
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(*r, CrashReportingStart::Enabled);
  crash::report_message("BLE connection failed: BLE scan timeout");
  auto req = server.next_request(std::chrono::seconds(20));
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/api/5/envelope/");
  EXPECT_NE(req->headers["x-sentry-auth"].find("sentry_key=pubkey"), std::string::npos);
  EXPECT_EQ(req->headers["content-type"], "application/x-sentry-envelope");
  EXPECT_NE(req->body.find("\"formatted\":\"BLE connection failed: BLE scan timeout\""), std::string::npos);
  EXPECT_NE(req->body.find("\"level\":\"warning\""), std::string::npos);
}

TEST(Logging, WarnFilterAndColourRule) {
  EXPECT_TRUE(log::colours_enabled(nullptr));
  EXPECT_TRUE(log::colours_enabled(""));
  EXPECT_FALSE(log::colours_enabled("1"));
  const std::pair<const char*, spdlog::level::level_enum> levels[] = {
      {nullptr, spdlog::level::warn}, {"", spdlog::level::warn},      {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},  {"info", spdlog::level::info},  {"debug", spdlog::level::debug},
      {"DEBUG", spdlog::level::debug}, {"trace", spdlog::level::warn}, {"verbose", spdlog::level::warn},
  };
  for (const auto& [text, level] : levels) EXPECT_EQ(log::level_from(text), level) << (text ? text : "(unset)");
  // Without HALVORA_LOG (this test binary installs no subscriber) every target filters at warn.
  auto l = log::target("halvora_desktop_lib::test");
  EXPECT_TRUE(l->should_log(spdlog::level::warn));
  EXPECT_TRUE(l->should_log(spdlog::level::err));
  EXPECT_FALSE(l->should_log(spdlog::level::info));
  EXPECT_FALSE(l->should_log(spdlog::level::debug));
}

}  // namespace
}  // namespace halvora::desktop
