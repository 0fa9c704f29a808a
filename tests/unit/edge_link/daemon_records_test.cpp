// The Edge daemon's records: the request forms, the strict answer reader and the failure texts.
#include <gtest/gtest.h>

#include "core/edge_link/daemon_records.hpp"

namespace halvora::core::edge_link {
namespace {

// The whole text is compared, so the order of the keys is fixed along with their values. The two
// forms share their first five keys and differ in the last one: a controller names its device
// profile, a sensor carries its link token.
TEST(DaemonRequestTest, EveryKeyOfEachFormIsWritten) {
  DaemonCommissionRequest controller{4043309057u, "0a766c72d5b02594", SecretString("00112233445566778899aabbccddeeff"),
                                     "F1000001", true, ControllerCommission{"HalVora Qel Controller (Class C)"}};
  // The second raw string needs the delimiter J because the profile name ends in ")" followed by a
  // quote, which would close a plain raw string early.
  EXPECT_EQ(commission_request_json(controller).view(),
            R"({"serial_number":4043309057,"dev_eui":"0a1b2c3d40000001","app_key":"00112233445566778899aabbccddeeff",)"
            R"J("name":"F1000001","force_rotate":true,"device_profile_name":"HalVora Qel Controller (Class C)"})J");
  // A sensor without a token still writes the key, with null as its value, so the daemon gets the
  // same set of keys either way.
  DaemonCommissionRequest sensor{2701131777u, "0a95bd9f98a61fb6", SecretString("ff"), "hv-A1000001", false,
                                 SensorCommission{}};
  EXPECT_EQ(commission_request_json(sensor).view(),
            R"({"serial_number":2701131777,"dev_eui":"0a1b2c3d00000007","app_key":"ff","name":"hv-A1000001",)"
            R"("force_rotate":false,"link_access_token":null})");
  // Just the variant is replaced; the other members of the request stay as they were.
  sensor.variant = SensorCommission{SecretString("tok")};
  EXPECT_NE(commission_request_json(sensor).view().find(R"("link_access_token":"tok")"), std::string_view::npos);
  // The byte 0xFF cannot occur in UTF-8. It comes out as EF BF BD, the replacement character
  // U+FFFD, so a bad token still gives a valid JSON text.
  sensor.variant = SensorCommission{SecretString("t\xff")};  // not UTF-8: written, not thrown
  EXPECT_NE(commission_request_json(sensor).view().find("\"link_access_token\":\"t\xEF\xBF\xBD\""), std::string_view::npos);
}

TEST(DaemonBodyTest, StrictReading) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: valid
  };
  // Unknown keys and white space around the object are accepted. A missing key and a null one give
  // different messages, and a wrong type is named together with the expected one. The duplicate
  // row repeats a key with another value, and the reader refuses it instead of picking one of the
  // two.
  const Case cases[] = {
      {"minimal", R"({"application_id":"a","device_profile_id":"p"})", nullptr},
      {"unknown keys and white space", " {\"application_id\":\"a\",\"device_profile_id\":\"p\",\"x\":[1,{}]}\n\t",
       nullptr},
      {"no profile", R"({"application_id":"a"})", "missing field `device_profile_id`"},
      {"profile null", R"({"application_id":"a","device_profile_id":null})",
       "invalid type for field `device_profile_id`: null, expected a string"},
      {"rotated as text", R"({"application_id":"a","device_profile_id":"p","keys_rotated":"yes"})",
       "invalid type for field `keys_rotated`: a string, expected a boolean"},
      {"duplicate", R"({"application_id":"a","device_profile_id":"p","application_id":"b"})",
       "duplicate field `application_id`"},
      {"an array", R"([1])", "invalid type: an array, expected a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_daemon_body(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->application_id, "a");
      // None of the valid rows holds keys_rotated, so this checks that its absence reads as false.
      EXPECT_FALSE(r->keys_rotated);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Empty text, plain words, and a good object followed by more text are all refused: the object
  // has to be the whole body.
  for (const char* bad : {"", "plain words", R"({"application_id":"a","device_profile_id":"p"} x)",
                          R"({"application_id":"a","device_profile_id":"p"}{})"}) {
    SCOPED_TRACE(bad);
    auto r = parse_daemon_body(bad);
    ASSERT_FALSE(r.ok());
    // The JSON library starts its exception texts with this tag. Its absence shows that the reader
    // words the error itself instead of passing the library's text on.
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
  }
  // A true value must come through; the rows above alone would also pass if the field were
  // ignored.
  auto rotated = parse_daemon_body(R"({"application_id":"a","device_profile_id":"p","keys_rotated":true})");
  ASSERT_TRUE(rotated.ok());
  EXPECT_TRUE(rotated->keys_rotated);
}

TEST(DaemonCommissionBodyTest, RequiredOptionalAndTyped) {
  // The serial number is above 2147483647, the largest signed 32-bit value, so it would not
  // survive being read into a plain int.
  const std::string full =
      R"({"serial_number":2701131777,"dev_eui":"0A1B2C3D00000007","application_id":"a","device_profile_id":"p",)"
      R"("join_eui":"0a1b2c3d00000000","chirpstack_provisioned":true,"keys_created":true,"linked_user_id":"u-1"})";
  auto r = parse_daemon_commission_body(full);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->serial_number, 2701131777u);
  EXPECT_TRUE(r->keys_created);
  // These two flags are not in the body and read as false, whereas leaving out
  // chirpstack_provisioned is an error, as shown below.
  EXPECT_FALSE(r->keys_rotated);
  EXPECT_FALSE(r->keys_already_present);
  EXPECT_EQ(r->linked_user_id, "u-1");
  // Returns the full body with one member cut out, from the opening quote of its key to the end of
  // its value. The end is the next comma or closing brace, so this works for values that contain
  // neither.
  auto without = [&](const std::string& key) {
    auto doc = full;
    const auto at = doc.find("\"" + key + "\"");
    const auto end = doc.find_first_of(",}", doc.find(':', at));
    // A comma after the value goes with it, but a closing brace stays because it ends the object.
    doc.erase(at, end - at + (doc[end] == ',' ? 1 : 0));
    // Cutting the last member, linked_user_id, leaves ",}" at the end. The second to last
    // character is then a comma, which JSON does not allow there, so it is dropped. After cutting
    // a middle member that character is a quote and nothing more happens.
    if (doc[doc.size() - 2] == ',') doc.erase(doc.size() - 2, 1);
    return doc;
  };
  EXPECT_TRUE(parse_daemon_commission_body(without("linked_user_id")).ok());
  EXPECT_EQ(parse_daemon_commission_body(without("chirpstack_provisioned")).error(),
            "missing field `chirpstack_provisioned`");
  EXPECT_EQ(parse_daemon_commission_body(without("join_eui")).error(), "missing field `join_eui`");
  auto negative = full;
  // The serial number has 10 digits, and all of them give way to "-1". A negative number is
  // reported as a type error, not wrapped round to a large unsigned one.
  negative.replace(negative.find("2701131777"), 10, "-1");
  EXPECT_EQ(parse_daemon_commission_body(negative).error(),
            "invalid type for field `serial_number`: a number, expected an unsigned 64-bit integer");
}

TEST(JoinStatusBodyTest, JoinedIsRequired) {
  auto only_joined = parse_join_status_body(R"({"joined":true})");
  ASSERT_TRUE(only_joined.ok());
  EXPECT_TRUE(only_joined->joined);
  // A missing address is no error: the field just stays unset, even when the device has joined.
  EXPECT_FALSE(only_joined->dev_addr);
  auto with_addr = parse_join_status_body(R"({"joined":true,"dev_addr":"01ABCDEF"})");
  ASSERT_TRUE(with_addr.ok());
  EXPECT_EQ(with_addr->dev_addr, "01ABCDEF");
  EXPECT_EQ(parse_join_status_body(R"({"dev_addr":"01ABCDEF"})").error(), "missing field `joined`");
  // The two values disagree, and taking either could report the wrong join state, so the body is
  // refused.
  EXPECT_EQ(parse_join_status_body(R"({"joined":false,"joined":true})").error(), "duplicate field `joined`");
}

TEST(CommissionOutcomeTest, EachFormsTexts) {
  // Enough for the plain daemon body but not for the commission body, which also wants a serial
  // number. The checks after the table depend on that difference.
  const std::string valid = R"({"application_id":"a","device_profile_id":"p"})";
  struct Case {
    const char* name;
    unsigned status;
    std::string phrase;
    std::string body;
    // Whether the request carried a link token. It goes to the sensor function alone and changes
    // how a 401 is worded.
    bool link_token;
    std::string controller;
    std::string sensor;
  };
  // Without a link token a 401 is put down to the API token, so the sensor text is this fixed
  // advice and the daemon's own "expired" is left out.
  const std::string fixed_401 =
      "Edge daemon rejected the API token. Restart Edge Server so it can rotate an insecure api.token, or set "
      "HALVORA_DAEMON_API_TOKEN.";
  // Each answer goes to both functions. Both prefer a string in the "error" member. Failing that,
  // the controller text gives the HTTP status, while the sensor text shows the body, or the status
  // when the body is empty. So {"error":5} gives "HTTP 400 Bad Request" for a controller and the
  // raw body for a sensor. A 200 counts as a failure even with a valid body.
  const Case cases[] = {
      {"200 with a valid body", 200, "200 OK", valid, false,
       "Edge ChirpStack registration failed: Edge commission failed with HTTP 200 OK",
       "Edge commission failed: " + valid},
      {"error member", 500, "500 Internal Server Error", R"({"error":"boom"})", false,
       "Edge ChirpStack registration failed: boom", "Edge commission failed: boom"},
      {"plain words", 500, "500 Internal Server Error", "it broke", false,
       "Edge ChirpStack registration failed: Edge commission failed with HTTP 500 Internal Server Error",
       "Edge commission failed: it broke"},
      {"empty", 302, "302 Found", "", false, "Edge ChirpStack registration failed: Edge commission failed with HTTP 302 Found",
       "Edge commission failed: Edge commission failed with HTTP 302 Found"},
      {"401 without a session", 401, "401 Unauthorized", R"({"error":"expired"})", false,
       "Edge ChirpStack registration failed: expired", fixed_401},
      {"401 with a session", 401, "401 Unauthorized", R"({"error":"expired"})", true,
       "Edge ChirpStack registration failed: expired", "Edge Server did not accept your session: expired"},
      {"409", 409, "409 Conflict", R"({"error":"owned"})", true, "Edge ChirpStack registration failed: owned",
       "Sensor is linked to another account: owned"},
      {"503", 503, "503 Service Unavailable", "", false,
       "Edge ChirpStack registration failed: Edge commission failed with HTTP 503 Service Unavailable",
       "Edge ChirpStack is not ready for commissioning: Edge commission failed with HTTP 503 Service Unavailable. Open "
       "Edge Server setup → ChirpStack, create an API key, then try again."},
      {"error not a string", 400, "400 Bad Request", R"({"error":5})", false,
       "Edge ChirpStack registration failed: Edge commission failed with HTTP 400 Bad Request",
       R"(Edge commission failed: {"error":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonAnswer answer{c.status, c.phrase, c.body};
    EXPECT_EQ(controller_commission_outcome(answer).error(), c.controller);
    EXPECT_EQ(sensor_commission_outcome(answer, c.link_token).error(), c.sensor);
  }
  // With 202 the body is read, and an incomplete one turns the answer into an error that names the
  // missing field.
  EXPECT_TRUE(controller_commission_outcome({202, "202 Accepted", valid}).ok());
  EXPECT_EQ(controller_commission_outcome({202, "202 Accepted", R"({"application_id":"a"})"}).error(),
            "Edge daemon returned an invalid response: missing field `device_profile_id`");
  // The same body that satisfies the controller fails here, because the sensor function reads the
  // fuller commission form.
  EXPECT_EQ(sensor_commission_outcome({202, "202 Accepted", valid}, false).error(),
            "Edge daemon returned an invalid commission response: missing field `serial_number`");
  // With no phrase the number stands alone, without a trailing space.
  EXPECT_EQ(http_status_text(599, ""), "599");
  EXPECT_EQ(http_status_text(503, "Service Unavailable"), "503 Service Unavailable");
}

}  // namespace
}  // namespace halvora::core::edge_link
