// Planning of wired controller commands and the decoding of a transfer's final acknowledgement.
#include <gtest/gtest.h>

#include "core/wired/wired_commands.hpp"

using namespace halvora;
using namespace halvora::core::wired;

// Feeds JSON commands to plan_wired_mutation and checks whether each becomes an execution, becomes
// a transfer or is refused with an exact text. The later tests cover the other end:
// decode_transfer_result turns acknowledgement bytes into a result, provided they carry the
// transfer id it is given, and outcome_json prints both kinds of outcome. The JSON is compared as
// dumped text, so key order counts as well as the values.
TEST(WiredPlan, JournalClassAndRefusals) {
  struct Case {
    const char* command;
    const char* plan;  // "execution", "transfer" or the error text
    std::uint32_t version = 0;
  };
  const Case cases[] = {
      {R"({"type":"output_on","payload":{"ch":1}})", "execution"},
      {R"({"type":"output_pulse","payload":{"ch":0,"ms":500,"polarity":"open"}})", "execution"},
      {R"({"type":"set_time","payload":{"epoch":1700000000}})", "execution"},
      {R"({"type":"rs485_role_set","payload":{"role":"usb_app"}})", "execution"},
      {R"({"type":"sensor_links_set","payload":{"links":{"version":7,"updated_at":1,"links":[]}}})", "transfer", 7},
      {R"({"type":"lora_p2p_config_set","payload":{}})",
       "invalid packet: wired 'lora_p2p_config_set' has no typed terminal result decoder"},
      {R"({"type":"leak_config_set","payload":{"enabled":true}})",
       "invalid packet: managed command 'leak_config_set' requires a non-zero 32-bit command token"},
      {R"({"type":"output_on","payload":{"ch":4}})", "invalid packet: encode output_on: InvalidValue"},
      {R"({"payload":{}})", "invalid packet: Controller command has no type"},
      {R"("output_on")", "invalid packet: Controller command has no type"},
      {R"({"type":"warp_drive"})", "invalid packet: 'warp_drive' is not a Controller command"},
  };
  for (const auto& c : cases) {
    auto plan = plan_wired_mutation(OJson::parse(c.command));
    // The view makes this a comparison of characters; two const char pointers would compare
    // addresses. Any plan text other than the two keywords is taken as the expected error message.
    if (std::string_view(c.plan) == "execution") {
      ASSERT_TRUE(plan.ok()) << c.command << ": " << plan.error().message();
      EXPECT_TRUE(std::holds_alternative<PlanExecution>(*plan)) << c.command;
    } else if (std::string_view(c.plan) == "transfer") {
      ASSERT_TRUE(plan.ok()) << c.command << ": " << plan.error().message();
      const auto* t = std::get_if<PlanTransfer>(&*plan);
      ASSERT_NE(t, nullptr) << c.command;
      // The version is taken from inside the payload's links object: 7 from "version", not the 1
      // of "updated_at".
      EXPECT_EQ(t->requested_version, c.version);
      EXPECT_FALSE(t->canonical_body.empty());
    } else {
      ASSERT_FALSE(plan.ok()) << c.command;
      EXPECT_EQ(plan.error().message(), c.plan);
    }
  }
  // A type the wire does not carry fails with the encoder's transport refusal.
  auto mode = plan_wired_mutation(OJson::parse(R"({"type":"mode_set","payload":{"mode":"ac"}})"));
  ASSERT_FALSE(mode.ok());
  // Only the start of the message is compared, as rfind at position 0 matches nothing but a
  // prefix.
  EXPECT_EQ(mode.error().message().rfind("invalid packet: command 'mode_set' cannot be sent over 'usb_rs485'", 0), 0u)
      << mode.error().message();
}

TEST(WiredTransferResult, AckChecks) {
  // Byte 1 is the transfer id 9, byte 2 the status that reads stale_version, byte 3 the detail 4,
  // and the last four bytes the applied version 3, low byte first. Decoding succeeds although the
  // transfer was not accepted: a refusal by the device is a result, not an error.
  std::vector<std::uint8_t> ack{0x17, 9, 2, 4, 3, 0, 0, 0};
  auto ok = decode_transfer_result(ack, 9);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(outcome_json(WiredCommandOutcome(*ok)).dump(),
            R"({"kind":"transfer","confirmed":true,"accepted":false,"recovered":false,"transferId":9,)"
            R"("status":"stale_version","detail":4,"appliedVersion":3})");
  // The bytes are still well formed, so the id alone causes this failure.
  ack[1] = 7;
  EXPECT_EQ(decode_transfer_result(ack, 9).error().message(),
            "invalid packet: wired ACK transfer 7 does not match request 9");
  // Seven bytes remain, and the call now asks for id 7, which matches; the length is what fails
  // here.
  ack.pop_back();
  EXPECT_EQ(decode_transfer_result(ack, 7).error().message().rfind("invalid packet: invalid wired config ACK: ", 0), 0u);
}

TEST(WiredExecutionOutcome, JsonForm) {
  // A missing reason is printed as null, so the key is present in either case.
  ExecutionOutcome e{true, 77, 0, 1, std::nullopt};
  EXPECT_EQ(outcome_json(e).dump(),
            R"({"kind":"execution","confirmed":true,"accepted":true,"commandToken":77,"commandOp":0,"channel":1,)"
            R"("reason":null})");
  e.accepted = false;
  e.reason = "COMMAND_BUSY";
  EXPECT_EQ(outcome_json(e)["reason"], "COMMAND_BUSY");
}
