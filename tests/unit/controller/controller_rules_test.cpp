// The controller link's pure rules: error texts and their codes, the bond file, the cloud answers,
// the access token, Device Info, the claim challenge and attestation, and the status snapshot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ble/scanner.hpp"
#include "core/controller/authorized_bonds.hpp"
#include "core/controller/cloud_calls.hpp"
#include "core/controller/device_records.hpp"
#include "core/controller/link_errors.hpp"
#include "core/async/runtime.hpp"
#include "core/net/session_guard.hpp"
#include "tests/support/run_task.hpp"

namespace halvora::core::controller {
namespace {

using E = ControllerAuthError;
using C = CloudAuthError;
using K = ClaimError;

CoreError ble(std::string t) { return CoreError(CoreError::Ble{std::move(t)}); }

TEST(LinkErrors, DescribeByVariant) {
  struct Case {
    E error;
    bool bond_attempted;
    std::string text;
  } cases[] = {
      {E::NonceLength{20}, false, "Controller authorization failed: Controller issued a 20-byte nonce, wanted 16"},
      {E::Cloud{C{C::KeyNotProvisioned{}}}, false, "qel-link-error:key-not-provisioned: Controller key not provisioned"},
      {E::Cloud{C{C::AccessDenied{}}}, true, "qel-link-error:access-denied: no access to this Controller"},
      {E::Cloud{C{C::Unreachable{"down"}}}, false, "qel-link-error:offline: cloud unreachable: down"},
      {E::Cloud{C{C::Refused{"m"}}}, false, "Controller authorization failed: cloud refused: m"},
      {E::ProofRefused{ble("x")}, false, "Controller authorization failed: Controller refused the authorization proof: BLE error: x"},
      {E::Claim{K{K::PairingButtonRequired{}}}, true,
       "qel-link-error:claim-window-required: Press the Controller's pairing button, then try again."},
      {E::Claim{K{K::Denied{"m"}}}, true, "Controller claim failed: m"},
      {E::Claim{K{K::Refused{"m"}}}, true, "Controller claim failed: claim refused: m"},
      {E::Claim{K{K::Unreachable{"m"}}}, true, "qel-link-error:offline: cloud unreachable: m"},
      {E::Link{ble("gone")}, false,
       "Controller link failed: BLE error: gone. Open the controller's pairing window (button or `linkopen`) and try again"},
      {E::Link{ble("Insufficient Authentication")}, true,
       "qel-link-error:stale-bond: Controller link failed: BLE error: Insufficient Authentication. Open the "
       "controller's pairing window (button or `linkopen`) and try again"},
      {E::WindowBondRefused{ble("gone")}, false,
       "Controller refused the window bond: BLE error: gone. Open the controller's pairing window (button or `linkopen`) "
       "and try again. A Controller whose radio is set to Sidewalk needs Halvora Cloud to link it"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_link_error(c.error, c.bond_attempted), c.text);
}

TEST(LinkErrors, ClassifyTablesInOrderAsciiOnly) {
  struct Case {
    std::string text;
    bool bond_attempted;
    std::string code;  // empty: unchanged
  } cases[] = {
      {"Peer Removed PAIRING information", false, "stale-bond"},
      {"le-connection-abort-by-local", false, "stale-bond"},
      {"x Insufficient Authentication", false, "window-closed"},
      {"x Insufficient Authentication", true, "stale-bond"},
      {"BLE pairing failed", false, "window-closed"},
      {"ORG.BLUEZ.ERROR.AUTHENTICATIONFAILED", false, "stale-bond"},
      {"le-connection-abort-by-remote", true, ""},
      // The program's own words for the stack's failures carry no code: the stack's report decides.
      {"write failed: the device refused the request: not paired with this computer", false, ""},
      {"this computer's Bluetooth adapter ended the connection; move closer to it and try again", false, ""},
      // Only ASCII capitals are folded: the dotted capital I stays, so nothing matches.
      {"\xC4\xB0nsufficient authentication", false, ""},
  };
  for (const auto& c : cases) {
    const std::string out = classify_link_failure(c.text, c.bond_attempted);
    EXPECT_EQ(out, c.code.empty() ? c.text : "qel-link-error:" + c.code + ": " + c.text) << c.text;
  }
}

// A failure of the stack is coded by what the stack reported (its error name, ATT code and reason),
// never by the words it is told in.
TEST(LinkErrors, CodedByTheStacksReport) {
  struct Case {
    std::string name, message;
    bool bond_attempted;
    std::string code;  // empty: no code
  } cases[] = {
      {"org.bluez.Error.NotPermitted", "Insufficient Authentication", false, "window-closed"},
      {"org.bluez.Error.NotPermitted", "Insufficient Authentication", true, "stale-bond"},
      {"org.bluez.Error.NotPermitted", "Not Paired", false, "window-closed"},
      {"org.bluez.Error.NotPermitted", "Not paired", true, "stale-bond"},
      {"org.bluez.Error.NotAuthorized", "Operation Not Authorized", false, "window-closed"},
      {"org.bluez.Error.AuthenticationRejected", "", false, "window-closed"},
      {"org.bluez.Error.AuthenticationFailed", "Authentication Failed", false, "stale-bond"},
      {"org.bluez.Error.AuthenticationCanceled", "", false, "stale-bond"},
      {"org.bluez.Error.Failed", "le-connection-abort-by-local", false, "stale-bond"},
      {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x05", false, "window-closed"},
      {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x0F", false, "stale-bond"},
      {"org.bluez.Error.Failed", "Peer removed pairing information", true, "stale-bond"},
      {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e", true, ""},
      {"org.bluez.Error.Failed", "le-connection-abort-by-remote", true, ""},
      {"org.bluez.Error.NotPermitted", "Write not permitted", true, ""},
      {"org.bluez.Error.InProgress", "Operation already in progress", false, ""},
  };
  for (const auto& c : cases) {
    const platform::ble::BleError stack{c.name, c.message};
    for (const CoreError& cause :
         {ble::stack_error("write failed", stack),
          CoreError(CoreError::ConnectionFailed{3, stack.text()}, ble::stack_cause(stack))}) {
      const std::string plain = "Controller link failed: " + cause.message() +
                                ". Open the controller's pairing window (button or `linkopen`) and try again";
      EXPECT_EQ(describe_link_error(E::Link{cause}, c.bond_attempted),
                c.code.empty() ? plain : "qel-link-error:" + c.code + ": " + plain)
          << c.name << " " << c.message;
    }
  }
  // The window-bond path reads the same report.
  const CoreError refused = ble::stack_error("write failed", {"org.bluez.Error.NotPermitted", "Insufficient Authentication"});
  EXPECT_EQ(describe_link_error(E::WindowBondRefused{refused}, false).rfind("qel-link-error:window-closed: ", 0), 0u);
}

TEST(BondFile, ParseRules) {
  struct Case {
    std::string text;
    bool usable;
  } cases[] = {
      {"{}", true},
      {" \n{\"u:00001A2B\": {\"bond_gen\": 3, \"other\": \"x\"}}  ", true},
      {"{\"u:00001A2B\": [null]}", true},
      {"{\"u:00001A2B\": {}}", true},
      {"{\"u:00001A2B\": {\"bond_gen\": 300}}", false},
      {"{\"u:00001A2B\": {\"bond_gen\": -1}}", false},
      {"{\"u:00001A2B\": {\"bond_gen\": 1.0}}", false},
      {"{\"u:00001A2B\": {\"bond_gen\": 1, \"bond_gen\": 2}}", false},
      {"{\"u:00001A2B\": []}", false},
      {"{\"u:00001A2B\": [1, 2]}", false},
      {"{\"u:00001A2B\": 3}", false},
      {"[]", false},
      {"{} x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_authorized_bonds(c.text).has_value(), c.usable) << c.text;
}

TEST(BondFile, LayoutAndMatching) {
  EXPECT_EQ(serialize_authorized_bonds({}), "{}");
  AuthorizedBonds bonds{{"b:F1000A2B", {std::nullopt}}, {"a:x:F1000A2B", {3}}};
  const std::string text = serialize_authorized_bonds(bonds);
  EXPECT_EQ(text, "{\n  \"a:x:F1000A2B\": {\n    \"bond_gen\": 3\n  },\n  \"b:F1000A2B\": {\n    \"bond_gen\": null\n  }\n}");
  EXPECT_EQ(parse_authorized_bonds(text), bonds);

  EXPECT_TRUE(bond_matches(bonds, "a:x", "F1000A2B", 3));
  EXPECT_FALSE(bond_matches(bonds, "a:x", "F1000A2B", 4));
  EXPECT_FALSE(bond_matches(bonds, "a:x", "F1000A2B", std::nullopt));
  EXPECT_TRUE(bond_matches(bonds, "b", "F1000A2B", std::nullopt));
  EXPECT_FALSE(bond_matches(bonds, "b", "F1000A2B", 0)) << "null is none, not 0";
  EXPECT_FALSE(bond_matches(bonds, "b", "f1000a2b", std::nullopt));
  EXPECT_FALSE(bond_matches(bonds, std::nullopt, "F1000A2B", std::nullopt));
}

// The claim and the proof of a pairing, and the calls of later commands, go through one HTTP client,
// so that they share its kept-alive connections instead of a TLS handshake each.
TEST(Cloud, CallsShareOneClient) {
  const CloudTarget target{"halvora-test", "us-central1"};
  auto proof = build_proof_client(std::string("token"), target);
  auto claim = build_claim_client("halvora-test", "us-central1", "token");
  auto later = build_proof_client(std::string("other"), target);
  ASSERT_TRUE(proof && claim && later);
  ASSERT_NE(proof->client, nullptr);
  EXPECT_EQ(proof->client, claim->client);
  EXPECT_EQ(proof->client, later->client);
}

// A proof or claim whose token the session's guard kept from the cloud (here an Edge's token in
// quotes) says that the session was not sent and why: not "cloud refused", and no network fault.
TEST(Cloud, ACallTheGuardStoppedSaysTheSessionWasNotSent) {
  const std::string edge_token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJjbG91ZC1jYWxsIn0.edge-signature";
  ASSERT_FALSE(net::claim_session(edge_token, "https://10.0.0.1:8443", net::Claim::SignIn));
  const std::string pasted = "\"" + edge_token + "\"";
  const std::string why = "your session was not sent: the session was issued by https://10.0.0.1:8443 and is not sent to "
                          "https://us-central1-halvora-test.";
  async::Runtime rt{1, 1};
  const auto proof_client = build_proof_client(pasted, CloudTarget{"halvora-test", "us-central1"});
  const std::uint8_t nonce[16] = {};
  auto proof = test::run(rt, request_cloud_proof(proof_client, "F1000A2B", nonce));
  ASSERT_FALSE(proof);
  ASSERT_TRUE(std::holds_alternative<C::SessionNotSent>(proof.error().kind)) << proof.error().message();
  const auto described = describe_link_error(E::Cloud{proof.error()}, false);
  EXPECT_EQ(described.rfind("Controller authorization failed: " + why, 0), 0u) << described;

  const auto claim_client = build_claim_client("halvora-test", "us-central1", pasted);
  ASSERT_TRUE(claim_client);
  auto claimed = test::run(rt, claim_controller(*claim_client, ClaimRequest{"HALVORA-QEL-0A2B", "F1000A2B", "UTC", std::nullopt, std::nullopt}));
  ASSERT_FALSE(claimed);
  const auto claim_words = describe_link_error(E::Claim{claimed.error()}, false);
  EXPECT_EQ(claim_words.rfind("Controller claim failed: " + why, 0), 0u) << claim_words;
}

TEST(Cloud, Base64AndAccessToken) {
  EXPECT_EQ(decode_base64_standard(" AAEC "), (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(decode_base64_standard("AAE="), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(decode_base64_standard("AAE"), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_FALSE(decode_base64_standard("AA=E"));
  EXPECT_FALSE(decode_base64_standard("AAAAA"));  // six bits left over
  EXPECT_FALSE(decode_base64_standard("AAF"));    // left-over bits not zero
  EXPECT_FALSE(decode_base64_standard("A-_A"));
  const std::uint8_t sixteen[16] = {};
  EXPECT_EQ(encode_base64_standard(sixteen), "AAAAAAAAAAAAAAAAAAAAAA==");

  struct Case {
    std::string payload;  // standard base64 of the payload JSON, or raw text
    std::optional<std::string> user;
  } cases[] = {
      {"eyJ1c2VyX2lkIjoidTEifQ", "u1"},                          // {"user_id":"u1"}
      {"eyJ1c2VyX2lkIjoiICAiLCJzdWIiOiIgczEgIn0", "s1"},         // {"user_id":"  ","sub":" s1 "}
      {"eyJ1c2VyX2lkIjo1LCJzdWIiOiJzMSJ9", "s1"},                // {"user_id":5,"sub":"s1"}
      {"eyJzdWIiOiIifQ", std::nullopt},                          // {"sub":""}
      {"eyJzdWIiOiJ1Pj4_In0", "u>>?"},                           // URL-safe alphabet: "_"
      {"eyJzdWIiOiJ-fn4ifQ", "~~~"},                             // and "-"
      {"eyJ1c2VyX2lk=IjoidTEifQ", std::nullopt},                 // "=" inside
      {"WzFd", std::nullopt},                                    // [1]
  };
  for (const auto& c : cases) {
    auto got = user_id_from_access_token("hdr." + c.payload + ".sig");
    EXPECT_EQ(got, c.user) << c.payload;
  }
  EXPECT_EQ(user_id_from_access_token("hdr.eyJ1c2VyX2lkIjoidTEifQ"), "u1") << "two pieces are enough";
  EXPECT_EQ(user_id_from_access_token("only-one-piece"), std::nullopt);
  EXPECT_EQ(user_id_from_access_token(std::nullopt), std::nullopt);
}

TEST(Cloud, ProofAnswers) {
  const std::string proof16 = "\"AAECAwQFBgcICQoLDA0ODw==\"";
  struct Case {
    unsigned status;
    std::optional<std::string> body;
    std::string refusal;  // empty: a proof
  } cases[] = {
      {200, "{\"result\":{\"proof\":" + proof16 + "}}", ""},
      {403, "{\"error\":{\"status\":\"permission_denied\"}}", "no access to this Controller"},
      {200, "{\"error\":{\"status\":\"FAILED_PRECONDITION\"},\"result\":{\"proof\":" + proof16 + "}}",
       "Controller key not provisioned"},
      {200, "{\"error\":{\"status\":\"DEADLINE_EXCEEDED\",\"message\":\"slow\"}}", "cloud unreachable: slow"},
      {200, "{\"error\":\"text\"}", "cloud refused: : "},
      {200, "{\"error\":{\"status\":\"NOT_FOUND\",\"message\":\"m\"}}", "cloud refused: NOT_FOUND: m"},
      {200, "{\"result\":{}}", "cloud refused: answer carried no proof"},
      {200, "{\"result\":{\"proof\":\"AAECAwQFBgcICQoLDA0O\"}}", "cloud refused: proof is 15 bytes"},
      {500, "<html>", "cloud refused: HTTP 500: not JSON"},
      {502, "{}", "cloud refused: HTTP 502"},
      {200, std::nullopt, "cloud refused: HTTP 200: not JSON"},  // over the size cap
  };
  for (const auto& c : cases) {
    auto r = decode_proof_answer(c.status, c.body);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << *c.body;
      EXPECT_EQ((*r)[15], 15);
    } else {
      ASSERT_FALSE(r) << c.body.value_or("(too large)");
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
  EXPECT_EQ(proof_request_body(std::vector<std::uint8_t>(16, 0), "F1000A2B"),
            "{\"data\":{\"nonce\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"serial\":\"F1000A2B\"}}");
}

TEST(Cloud, ClaimAnswersAndBody) {
  struct Case {
    unsigned status;
    std::string body;
    std::string refusal;  // empty: success
  } cases[] = {
      {200, "{\"result\":{\"success\":true}}", ""},
      {403, "{\"error\":{\"status\":\"permission_denied\",\"message\":\"PRESS the controller's pairing button now\"}}",
       "Press the Controller's pairing button, then try again."},
      {403, "{\"error\":{\"status\":\"PERMISSION_DENIED\",\"message\":\"no\"}}", "claim refused: no"},
      {403, "{\"error\":{\"status\":\"PERMISSION_DENIED\"}}", "claim refused: "},
      {404, "{\"error\":{\"status\":\"NOT_FOUND\"}}", "claim refused: NOT_FOUND: "},
      {200, "{\"error\":null,\"result\":{\"success\":true}}", "claim refused: : "},
      {200, "{\"result\":{\"success\":\"true\"}}", "claim refused: answer did not report success"},
      {500, "oops", "claim refused: HTTP 500: not JSON"},
      {404, "{}", "claim refused: HTTP 404"},
      {503, "{\"error\":{\"status\":\"UNAVAILABLE\",\"message\":\"m\"}}", "cloud unreachable: m"},
  };
  for (const auto& c : cases) {
    auto r = decode_claim_answer(c.status, c.body);
    if (c.refusal.empty()) EXPECT_TRUE(r) << c.body;
    else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
  EXPECT_EQ(claim_request_body({"HALVORA-QEL-0A2B", "F1000A2B", "  ", std::nullopt, " abc "}),
            "{\"data\":{\"claimToken\":\"abc\",\"deviceId\":\"HALVORA-QEL-0A2B\",\"serial\":\"F1000A2B\"}}");
}

std::vector<std::uint8_t> bytes(std::string s, std::size_t nuls = 0) {
  std::vector<std::uint8_t> v(s.begin(), s.end());
  v.insert(v.end(), nuls, 0);
  return v;
}

const std::string kBase = R"("device_id":"HALVORA-QEL-0A2B","serial":"F1000A2B","hw_rev":"C3","fw_version":"2.4.1","provisioned":true)";

TEST(DeviceInfo, DecodeRules) {
  struct Case {
    std::string doc;
    std::string_view error;  // empty: decodes
  } cases[] = {
      {"{" + kBase + R"(,"mode":"ac"})", ""},
      {"{" + kBase + R"(,"mode":"AC"})", kDeviceInfoInvalidIdentity},
      {"{" + kBase + R"(,"mode":"dc "})", kDeviceInfoInvalidIdentity},
      {R"({"device_id":"   ","serial":"1","hw_rev":"","fw_version":"","mode":"dc","provisioned":false})",
       kDeviceInfoInvalidIdentity},
      {R"({"device_id":"d","serial":"1","hw_rev":")" + std::string(65, 'x') + R"(","fw_version":"","mode":"dc","provisioned":false})",
       kDeviceInfoInvalidIdentity},
      {R"({"device_id":"d","serial":"1","hw_rev":")" + std::string(64, 'x') + R"(","fw_version":"","mode":"dc","provisioned":false})",
       ""},
      {"{" + kBase + R"(,"mode":"ac","adv":256})", kDeviceInfoInvalidJson},
      {"{" + kBase + R"(,"mode":"ac","adv":-1})", kDeviceInfoInvalidJson},
      {"{" + kBase + R"(,"mode":"ac","mode":"dc"})", kDeviceInfoInvalidJson},
      {"{" + kBase + R"(})", kDeviceInfoInvalidJson},
      {"{" + kBase + R"(,"mode":"ac"} {})", kDeviceInfoInvalidJson},
      {R"(["d","1","","","unknown",true])", ""},
      {R"(["d","1","","","unknown",true,null,1])", ""},
      {R"(["d","1","","","unknown",true,null,1,2])", kDeviceInfoInvalidJson},
      {"", kDeviceInfoInvalidJson},
  };
  for (const auto& c : cases) {
    auto r = decode_controller_device_info(bytes(c.doc, 3));
    if (c.error.empty()) EXPECT_TRUE(r) << c.doc;
    else {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error(), c.error) << c.doc;
    }
  }
  EXPECT_FALSE(decode_controller_device_info(bytes("", 5)));
  for (auto [adv, stored] : {std::pair{"7", 0}, std::pair{"1", 1}, std::pair{"0", 0}}) {
    auto r = decode_controller_device_info(bytes("{" + kBase + R"(,"mode":"ac","adv":)" + adv + "}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->adv, stored);
  }
  auto none = decode_controller_device_info(bytes("{" + kBase + R"(,"mode":"ac","adv":null})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->adv);
  EXPECT_FALSE(none->dev_eui);
  EXPECT_EQ(controller_device_info_json(*none),
            R"({"device_id":"HALVORA-QEL-0A2B","serial":"F1000A2B","hw_rev":"C3","fw_version":"2.4.1","mode":"ac","provisioned":true,"dev_eui":null,"adv":null})");
}

TEST(Claim, ChallengeAndAttestation) {
  EXPECT_TRUE(decode_claim_challenge(" 00112233445566778899AaBbCcDdEeFf "));
  EXPECT_EQ((*decode_claim_challenge("000102030405060708090a0b0c0d0e0f"))[15], 0x0f);
  for (const char* bad : {"00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff0",
                          "00112233445566778899aabbccddeefg", ""})
    EXPECT_FALSE(decode_claim_challenge(bad)) << bad;
  EXPECT_FALSE(decode_claim_challenge(std::nullopt));

  std::vector<std::uint8_t> a(17, 0xAB);
  a[16] = 3;
  EXPECT_TRUE(is_valid_claim_attestation(a));
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += "ab";
  EXPECT_EQ(claim_token_of(a), expected + "03");
  a[16] = 4;
  EXPECT_FALSE(is_valid_claim_attestation(a));
  EXPECT_FALSE(is_valid_claim_attestation(std::vector<std::uint8_t>(16, 0)));
}

TEST(Status, SnapshotAndResult) {
  const std::vector<std::uint8_t> v{0x00, 0x01, 0x02, 0, 0, 0, 0x03, 0, 0, 0x64, 0, 0, 0, 0xF4, 0x01, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE};
  auto s = decode_controller_status(7, v, 99);
  ASSERT_TRUE(s);
  EXPECT_EQ(write_controller_status_json(*s),
            R"({"serialNumber":7,"deviceFault":0,"channels":[{"state":1,"fault":0,"levelPct":100,"currentMa":500},)"
            R"({"state":2,"fault":3,"levelPct":0,"currentMa":0},{"state":0,"fault":0,"levelPct":0,"currentMa":0},)"
            R"({"state":0,"fault":0,"levelPct":0,"currentMa":0}],"readAt":99})");
  auto short_value = decode_controller_status(7, std::span(v).first(20), 0);
  ASSERT_FALSE(short_value);
  EXPECT_EQ(short_value.error(), "Controller status read returned 20 bytes; the snapshot is 21 bytes");

  const std::vector<std::uint8_t> record{0x01, 0x78, 0x56, 0x34, 0x12, 0x00, 0x02, 0x02, 0x00};
  EXPECT_EQ(command_result_for_token(record, 0x12345678), 2);
  EXPECT_EQ(command_result_for_token(record, 0x12345679), std::nullopt);
  EXPECT_EQ(command_result_for_token(std::span(record).first(8), 0x12345678), std::nullopt);
  EXPECT_EQ(output_command_refusal_text(2), "Controller refused the output command: LEAK_INTERLOCK");
}

}  // namespace
}  // namespace halvora::core::controller
