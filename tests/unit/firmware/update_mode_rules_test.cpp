// Which advertisements are a sensor in update mode, and which update-mode device is ours.
#include <gtest/gtest.h>

#include "core/ble/sensor_ota.hpp"

namespace halvora::core::ble {
namespace {

TEST(UpdateModeName, TableOfLocalNames) {
  struct Case {
    std::optional<std::string> name;
    bool expected;
  };
  const Case cases[] = {
      {"OTA", true},           {"Sensor OTA", true},     {"X-OTA-2", true},         {"Boot [OTA]", true},
      {"[OTA]", true},         {"Halvora-OTA-2", true},  {"Halvora-OTA", false},    {"  Halvora-OTA \t", false},
      {"Sensor [Halvora-OTA]", false}, {"Boot [v2] OTA", true}, {"Bootota", false}, {"OTA2", false},
      {"ota", false},          {std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> name;
    if (c.name) name = *c.name;
    EXPECT_EQ(is_update_mode_name(name), c.expected) << (c.name ? *c.name : "(no name)");
  }
}

TEST(UpdateModeAdvertisement, ServiceNameSensorAndFreshness) {
  const std::vector<Uuid> ota{kSilabsOtaService};
  const std::vector<Uuid> none;
  // The excluded name wins even over the service.
  EXPECT_FALSE(is_update_mode_advertisement("Halvora-OTA", ota, false, true));
  // The service counts without a name and when not fresh.
  EXPECT_TRUE(is_update_mode_advertisement(std::nullopt, ota, false, false));
  EXPECT_TRUE(is_update_mode_advertisement("Halvora sensor", ota, true, true));
  // A name alone counts only for a fresh device that is not a parsed sensor.
  EXPECT_TRUE(is_update_mode_advertisement("AppLoader OTA", none, false, true));
  EXPECT_FALSE(is_update_mode_advertisement("AppLoader OTA", none, true, true));
  EXPECT_FALSE(is_update_mode_advertisement("AppLoader OTA", none, false, false));
}

TEST(UpdateModeCandidate, OwnIdsThenSkipIdsThenASignalLead) {
  using C = UpdateModeCandidate;
  const std::vector<std::string> no_ids;
  // A lead of 10 dB is not enough; 20 dB is.
  EXPECT_EQ(choose_update_mode_candidate({C{"A", -50}, C{"B", -60}}, no_ids, no_ids), std::nullopt);
  EXPECT_EQ(choose_update_mode_candidate({C{"A", -60}, C{"B", -40}}, no_ids, no_ids), std::optional<std::size_t>(1));
  // Exactly 14 dB is not more than 14.
  EXPECT_EQ(choose_update_mode_candidate({C{"A", -40}, C{"B", -54}}, no_ids, no_ids), std::nullopt);
  // A missing strength never decides.
  EXPECT_EQ(choose_update_mode_candidate({C{"A", std::nullopt}, C{"B", -90}}, no_ids, no_ids), std::nullopt);
  // An own id is chosen whatever the strengths, in the order of the own ids.
  EXPECT_EQ(choose_update_mode_candidate({C{"A", -40}, C{"B", -90}}, {"B"}, no_ids), std::optional<std::size_t>(1));
  EXPECT_EQ(choose_update_mode_candidate({C{"A", -40}, C{"B", -90}}, {"C", "A", "B"}, no_ids),
            std::optional<std::size_t>(0));
  // Skipped ids drop out; a single skipped candidate is not ours.
  EXPECT_EQ(choose_update_mode_candidate({C{"A", -40}, C{"B", -90}}, no_ids, {"A"}), std::optional<std::size_t>(1));
  EXPECT_EQ(choose_update_mode_candidate({C{"A", -40}}, no_ids, {"A"}), std::nullopt);
}

TEST(SensorOtaPlan, FixedValuesAndTheRecoverFlag) {
  const auto plan = sensor_ota_plan(true);
  EXPECT_EQ(plan.pause_ms, 12u);
  EXPECT_EQ(plan.settle_ms, 6000u);
  EXPECT_EQ(plan.apply_wait_ms, 12000u);
  EXPECT_EQ(plan.chunk_size, 96u);
  EXPECT_EQ(plan.ack_every, 1u);
  EXPECT_TRUE(plan.recover);
  EXPECT_FALSE(sensor_ota_plan(false).recover);
}

TEST(RememberedUpdatePeripherals, LastIdPerSerialAndLookupById) {
  remember_update_peripheral(0xA1000001, "");
  EXPECT_EQ(remembered_update_peripheral(0xA1000001), std::nullopt);
  remember_update_peripheral(0xA1000001, "C0:00:00:00:00:01");
  remember_update_peripheral(0xA1000001, "C0:00:00:00:00:02");
  EXPECT_EQ(remembered_update_peripheral(0xA1000001), std::optional<std::string>("C0:00:00:00:00:02"));
  EXPECT_EQ(remembered_update_serial("C0:00:00:00:00:02"), std::optional<std::uint32_t>(0xA1000001));
  EXPECT_EQ(remembered_update_serial("C0:00:00:00:00:01"), std::nullopt);
}

}  // namespace
}  // namespace halvora::core::ble
