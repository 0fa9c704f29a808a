// Where readings go, as every screen reads it: the answer of get_storage_target before the BLE
// start-up task, with nothing chosen, after each storage-target command, and after a clear.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/edge_link/changed_certificates.hpp"
#include "core/edge_link/pin_store.hpp"
#include "core/net/session_guard.hpp"
#include "core/types/records.hpp"
#include "invoke_fixture.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::desktop {
namespace {

using testing::Harness;

std::string where(Harness& h) {
  auto a = h.invoke("get_storage_target");
  EXPECT_TRUE(a.ok);
  return a.value.dump();
}

TEST(GetStorageTarget, NamesWhereTheSyncSendsReadingsInEveryState) {
  const halvora::test::TempFolder dir("halvora-storage-target");
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  Harness h;
  h.dialog->answer = true;
  const std::string none = R"({"kind":"none","origin":null,"projectId":null,"region":null,"certificateTrusted":null,"certificateChanged":null})";

  // Before the start-up task has built the configuration: nowhere, at once.
  EXPECT_EQ(where(h), none);

  {
    auto config = h.services->app.state.service_config->try_lock();
    ASSERT_TRUE(config);
    **config = core::BleServiceConfig{};
  }
  // The start-up target names no Edge and no cloud: a sync would stop for want of one.
  EXPECT_EQ(where(h), none);

  const struct {
    const char* command;
    const char* args;
    const char* answer;
  } steps[] = {
      {"set_storage_target",
       R"({"timescaleApiUrl":"https://EDGE-A.local:443/","supabaseUrl":"https://edge-a.local","supabaseAnonKey":"k1"})",
       R"({"kind":"edge","origin":"https://edge-a.local","projectId":null,"region":null,"certificateTrusted":false,"certificateChanged":false})"},
      {"set_cloud_storage_target", R"({"projectId":" halvora-prod ","region":" us-central1 "})",
       R"({"kind":"cloud","origin":null,"projectId":"halvora-prod","region":"us-central1","certificateTrusted":null,"certificateChanged":null})"},
      {"set_storage_target",
       R"({"timescaleApiUrl":"https://192.168.1.20:8443","supabaseUrl":"https://192.168.1.20:8443/","supabaseAnonKey":"k2"})",
       R"({"kind":"edge","origin":"https://192.168.1.20:8443","projectId":null,"region":null,"certificateTrusted":false,"certificateChanged":false})"},
      {"set_cloud_storage_target", R"({"projectId":"halvora-staging","region":"  "})",
       R"({"kind":"cloud","origin":null,"projectId":"halvora-staging","region":null,"certificateTrusted":null,"certificateChanged":null})"},
      {"clear_storage_target", "{}", none.c_str()},
  };
  for (const auto& s : steps) {
    auto done = h.invoke(s.command, Json::parse(s.args));
    ASSERT_TRUE(done.ok) << s.command << ": " << done.value.dump();
    EXPECT_EQ(where(h), s.answer) << s.command << " " << s.args;
  }

  // A refused change leaves the answer as it was.
  h.dialog->answer = false;
  auto declined = h.invoke(
      "set_storage_target",
      Json::parse(R"({"timescaleApiUrl":"https://10.0.0.9:8443","supabaseUrl":"https://10.0.0.9:8443","supabaseAnonKey":"k3"})"));
  EXPECT_FALSE(declined.ok);
  EXPECT_EQ(where(h), none);
  ::unsetenv("XDG_DATA_HOME");
}

// Whether the Edge readings go to still has its certificate trusted here: the screens say readings wait
// once it was forgotten, and go on once it is confirmed again. Plain http on this computer has none.
TEST(GetStorageTarget, SaysWhetherTheEdgesCertificateIsTrusted) {
  const halvora::test::TempFolder dir("halvora-storage-target-pin");
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  Harness h;
  h.dialog->answer = true;
  {
    auto config = h.services->app.state.service_config->try_lock();
    ASSERT_TRUE(config);
    **config = core::BleServiceConfig{};
  }
  const std::string origin = "https://192.168.1.20:8443";
  const std::string fingerprint(64, 'a');
  auto trusted = [&] { return Json::parse(where(h))["certificateTrusted"]; };
  auto target = [&](const std::string& url) {
    auto done =
        h.invoke("set_storage_target", Json{{"timescaleApiUrl", url}, {"supabaseUrl", url}, {"supabaseAnonKey", "k"}});
    ASSERT_TRUE(done.ok) << done.value.dump();
  };

  target(origin);
  EXPECT_EQ(trusted(), Json(false));
  auto pins = core::edge_link::edge_pins_path();
  ASSERT_TRUE(pins);
  ASSERT_TRUE(core::edge_link::save_edge_pin(*pins, origin, fingerprint));
  EXPECT_EQ(trusted(), Json(true));
  // Forgotten, and another Edge's pin says nothing of this one.
  auto forgotten = h.invoke("edge_forget_certificate", Json{{"origin", origin}});
  ASSERT_TRUE(forgotten.ok) << forgotten.value.dump();
  ASSERT_TRUE(core::edge_link::save_edge_pin(*pins, "https://192.168.1.21:8443", fingerprint));
  EXPECT_EQ(trusted(), Json(false));
  ASSERT_TRUE(core::edge_link::save_edge_pin(*pins, origin, fingerprint));
  EXPECT_EQ(trusted(), Json(true));

  target("http://localhost:8000");
  EXPECT_EQ(trusted(), Json(nullptr));
  ::unsetenv("XDG_DATA_HOME");
}

// An Edge met with another certificate than its pin: the screens say readings wait until the new one
// is confirmed (trusted again, or forgotten and then trusted), and say nothing of another Edge.
TEST(GetStorageTarget, SaysWhetherTheEdgesCertificateChanged) {
  const halvora::test::TempFolder dir("halvora-storage-target-changed");
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  Harness h;
  h.dialog->answer = true;
  {
    auto config = h.services->app.state.service_config->try_lock();
    ASSERT_TRUE(config);
    **config = core::BleServiceConfig{};
  }
  namespace el = core::edge_link;
  const std::string origin = "https://192.168.1.30:8443", other = "https://192.168.1.31:8443";
  const std::string old_pin(64, 'a'), new_pin(64, 'b');
  auto pins = el::edge_pins_path();
  ASSERT_TRUE(pins);
  auto done = h.invoke("set_storage_target",
                       Json{{"timescaleApiUrl", origin}, {"supabaseUrl", origin}, {"supabaseAnonKey", "k"}});
  ASSERT_TRUE(done.ok) << done.value.dump();
  auto state = [&] {
    auto answer = Json::parse(where(h));
    return std::pair{answer["certificateTrusted"], answer["certificateChanged"]};
  };
  using State = std::pair<Json, Json>;
  const State trusted{true, false}, changed{false, true}, forgotten{false, false};

  ASSERT_TRUE(el::save_edge_pin(*pins, origin, old_pin));
  ASSERT_TRUE(el::save_edge_pin(*pins, other, old_pin));
  const struct {
    const char* step;
    std::function<void()> act;
    State want;
  } steps[] = {
      {"pinned", [] {}, trusted},
      {"another Edge met changed", [&] { el::note_certificate_changed(other, old_pin); }, trusted},
      {"a refusal by a pin that is no longer the pin", [&] { el::note_certificate_changed(origin, new_pin); }, trusted},
      {"met changed", [&] { el::note_certificate_changed(origin, old_pin); }, changed},
      {"the new certificate confirmed", [&] { ASSERT_TRUE(el::save_edge_pin(*pins, origin, new_pin)); }, trusted},
      {"met changed again", [&] { el::note_certificate_changed(origin, new_pin); }, changed},
      {"an old pin met again", [&] { el::note_certificate_matched(origin, old_pin); }, changed},
      {"the pin met again", [&] { el::note_certificate_matched(origin, new_pin); }, trusted},
      {"and met changed once more", [&] { el::note_certificate_changed(origin, new_pin); }, changed},
      {"the old certificate forgotten",
       [&] { ASSERT_TRUE(h.invoke("edge_forget_certificate", Json{{"origin", origin}}).ok); }, forgotten},
      {"the new one trusted", [&] { ASSERT_TRUE(el::save_edge_pin(*pins, origin, old_pin)); }, trusted},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(state(), s.want) << s.step;
  }
  EXPECT_TRUE(el::certificate_changed(other));
  el::clear_certificate_changed(other);
  ::unsetenv("XDG_DATA_HOME");
}

// The keys the program knows as Edges' (the storage target's, once it is chosen, and the key of the
// Edge on this computer, once it is read) are no server's session: a sign-in naming one binds nothing,
// and says it is a key. Neither key is a JSON Web Token, and neither was sent anywhere.
TEST(EdgeKeys, TheStorageTargetsAndTheLocalEdgesKeysAreNoSessions) {
  const halvora::test::TempFolder dir("halvora-edge-keys");
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  Harness h;
  h.dialog->answer = true;
  {
    auto config = h.services->app.state.service_config->try_lock();
    ASSERT_TRUE(config);
    **config = core::BleServiceConfig{};
  }
  const std::string target_key = "the-storage-targets-key.saved-nowhere-else-0123456789";
  auto set = h.invoke("set_storage_target", Json{{"timescaleApiUrl", "https://10.0.7.1:8443"},
                                                 {"supabaseUrl", "https://10.0.7.1:8443"},
                                                 {"supabaseAnonKey", target_key}});
  ASSERT_TRUE(set.ok) << set.value.dump();
  const std::string local_key = "the-key-of-the-edge-on-this-computer-0123456789";
  std::filesystem::create_directories(dir.path() / "app.halvora.desktop" / "compose");
  std::ofstream(dir.path() / "app.halvora.desktop" / "compose" / ".env") << "ANON_KEY=" << local_key << "\n";
  auto read = h.invoke("read_edge_config");
  ASSERT_TRUE(read.ok) << read.value.dump();

  const std::string hostile = "https://10.0.7.66:8443";
  EXPECT_EQ(net::claim_session(target_key, hostile, net::Claim::SignIn),
            "This sign-in is not used: the Edge answered with the key of the Edge at https://10.0.7.1:8443, which is "
            "never a session.");
  EXPECT_EQ(net::claim_session(local_key, hostile, net::Claim::SignIn),
            "This sign-in is not used: the Edge answered with the key of the Edge at http://localhost:8000, which is "
            "never a session.");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace halvora::desktop
