// The launcher C++ tests use to start the fake cloud: ready line, control port, CA file.
#include "sim/cloud/fake_cloud_process.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_folder.hpp"

namespace {

// Starts the fake cloud once and walks through its launcher: the CA file, the address mapping, a
// challenge, a queued script, the call log and a refused path. The steps share one process, so
// later checks see what earlier ones left behind.
TEST(FakeCloudProcess, StartsWritesItsCaAndAnswersOnItsControlPort) {
  const halvora::test::TempFolder dir("fake-cloud-launcher");
  halvora::sim::FakeCloudProcess cloud((dir / "ca.pem").string(), R"({"controllers":{"F1000A2B":{"members":["u1"]}}})");
  EXPECT_TRUE(std::filesystem::exists(cloud.ca_file()));
  EXPECT_EQ(cloud.connect_to("us-central1-p.example.test"),
            "us-central1-p.example.test:443:127.0.0.1:" + std::to_string(cloud.port()));
  auto challenge = cloud.issue_challenge();
  EXPECT_EQ(challenge.size(), 32u);
  auto state = nlohmann::json::parse(cloud.state());
  EXPECT_EQ(state["controllers"]["F1000A2B"]["members"], nlohmann::json::array({"u1"}));
  // Exactly one challenge is expected, so no other may be issued before this point.
  EXPECT_EQ(state["challenges"], nlohmann::json::array({challenge}));
  cloud.script(R"({"function":"authorizeQelBle","status":503,"times":2})");
  EXPECT_EQ(nlohmann::json::parse(cloud.control("GET", "/scripts")).size(), 1u);
  // Queuing a script is not itself a logged call.
  EXPECT_EQ(nlohmann::json::parse(cloud.calls("authorizeQelBle")), nlohmann::json::array());
  EXPECT_THROW(cloud.control("GET", "/no-such-endpoint"), std::runtime_error);
  cloud.stop();
}

}  // namespace
