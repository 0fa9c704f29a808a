/*
 * Writes the commission request as JSON and turns the daemon's answers into typed records or error
 * texts. The three body parsers share one path: read_object checks the text as a whole, then one
 * typed reader per field fills the record, and the first failure ends the parse. The two outcome
 * functions sit on top: a 202 goes to the strict parser of its form, while another status takes
 * its wording from commission_error_detail. No state is kept between calls.
 */
#include "core/edge_link/daemon_records.hpp"

#include <set>

#include <nlohmann/json.hpp>

namespace halvora::core::edge_link {

namespace {

using Json = nlohmann::json;

// The result is put into error sentences after "invalid type", so it carries its article. The
// three number types of nlohmann share one wording, because the reader picks among them by sign
// and form, not by what the sender meant.
const char* kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unknown value";
  }
}

// The whole text as one JSON object whose keys are each given once; anything after the value but
// white space is refused (the reader's strict mode).
Result<Json> read_object(std::string_view text) {
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is a key of the outermost object, so a key repeated inside a nested object is not
    // refused. Only the first repeat is kept for the message.
    if (event == Json::parse_event_t::key && depth == 1 && !duplicate) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) duplicate = key;
    }
    // True keeps the value in the document; the callback only watches. Without it a repeated key
    // would go unnoticed, as the parser keeps one value per key.
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    std::string message = e.what();
    if (auto end = message.find("] "); message.rfind("[json.exception.", 0) == 0 && end != std::string::npos)
      message.erase(0, end + 2);
    return fail(std::move(message));
  }
  if (!doc.is_object()) return fail(std::string("invalid type: ") + kind_of(doc) + ", expected a JSON object");
  // Checked after the parse, so a syntax error later in the text wins over a repeated key.
  if (duplicate) return fail("duplicate field `" + *duplicate + "`");
  return doc;
}

std::string wrong_type(const char* key, const Json& v, const char* expected) {
  return std::string("invalid type for field `") + key + "`: " + kind_of(v) + ", expected " + expected;
}

// Null counts as a wrong type, not as a missing field. On failure `out` keeps its value.
Status read_string(const Json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return fail(wrong_type(key, *it, "a string"));
  out = it->get<std::string>();
  return {};
}

// `required` only decides what an absent key means: an error, or false. A key that is present must
// hold a boolean in both cases, so null is refused even for an optional flag.
Status read_bool(const Json& doc, const char* key, bool& out, bool required) {
  auto it = doc.find(key);
  if (it == doc.end()) {
    if (required) return fail(std::string("missing field `") + key + "`");
    out = false;
    return {};
  }
  if (!it->is_boolean()) return fail(wrong_type(key, *it, "a boolean"));
  out = it->get<bool>();
  return {};
}

// An absent key and an explicit null give the same empty result; an empty string stays a value.
Status read_optional_string(const Json& doc, const char* key, std::optional<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) {
    out.reset();
    return {};
  }
  if (!it->is_string()) return fail(wrong_type(key, *it, "a string or null"));
  out = it->get<std::string>();
  return {};
}

Status read_u64(const Json& doc, const char* key, std::uint64_t& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return fail(std::string("missing field `") + key + "`");
  // The parser stores a whole number without a minus sign as unsigned. So -1 (signed), 5.0 (float)
  // and a number above 18446744073709551615 (read as float) are all refused here instead of being
  // converted.
  if (!it->is_number_unsigned()) return fail(wrong_type(key, *it, "an unsigned 64-bit integer"));
  out = it->get<std::uint64_t>();
  return {};
}

// Leaves the enclosing function with the error of the first reader that fails, so it only fits
// functions that return a Result. The do/while makes it one statement, and `expr` is evaluated
// once.
#define HALVORA_TRY(expr)                                 \
  do {                                                    \
    if (auto status_ = (expr); !status_) return fail(std::move(status_).error()); \
  } while (0)

}  // namespace

SecretString commission_request_json(const DaemonCommissionRequest& request) {
  // ordered_json keeps the keys in the order they are assigned below; plain nlohmann::json would
  // sort them by name.
  nlohmann::ordered_json doc;
  doc["serial_number"] = request.serial_number;
  doc["dev_eui"] = request.dev_eui;
  doc["app_key"] = std::string(request.app_key.view());
  doc["name"] = request.name;
  doc["force_rotate"] = request.force_rotate;
  if (const auto* controller = std::get_if<ControllerCommission>(&request.variant)) {
    doc["device_profile_name"] = controller->device_profile_name;
  } else {
    const auto& sensor = std::get<SensorCommission>(request.variant);
    if (sensor.link_access_token) doc["link_access_token"] = std::string(sensor.link_access_token->view());
    else doc["link_access_token"] = nullptr;
  }
  // A session token of invalid UTF-8 would make the writer throw; it goes out with replacement characters.
  std::string text = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  SecretString out(text);
  // Must come after `out` has been built from `text`.
  secure_wipe(text.data(), text.size());
  // The copies inside the document are wiped with it.
  for (const char* key : {"app_key", "link_access_token"}) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) {
      // A reference to the string inside the document; get<std::string>() would return a copy, and
      // wiping that would leave the document's own text in place. A null token and the controller
      // form, which has no token key, are skipped by the test above.
      auto& s = it->get_ref<std::string&>();
      secure_wipe(s.data(), s.size());
    }
  }
  return out;
}

// Keys that are not read here are ignored, so the daemon may add fields. An absent "keys_rotated"
// reads as false.
Result<DaemonBody> parse_daemon_body(std::string_view text) {
  auto doc = read_object(text);
  if (!doc) return fail(std::move(doc).error());
  DaemonBody out;
  HALVORA_TRY(read_string(*doc, "application_id", out.application_id));
  HALVORA_TRY(read_string(*doc, "device_profile_id", out.device_profile_id));
  HALVORA_TRY(read_bool(*doc, "keys_rotated", out.keys_rotated, false));
  return out;
}

Result<DaemonCommissionBody> parse_daemon_commission_body(std::string_view text) {
  auto doc = read_object(text);
  if (!doc) return fail(std::move(doc).error());
  DaemonCommissionBody out;
  // The reads run in this order, so with several bad fields the error names the first one listed.
  // Of the flags only "chirpstack_provisioned" must be present.
  HALVORA_TRY(read_u64(*doc, "serial_number", out.serial_number));
  HALVORA_TRY(read_string(*doc, "dev_eui", out.dev_eui));
  HALVORA_TRY(read_string(*doc, "application_id", out.application_id));
  HALVORA_TRY(read_string(*doc, "device_profile_id", out.device_profile_id));
  HALVORA_TRY(read_string(*doc, "join_eui", out.join_eui));
  HALVORA_TRY(read_bool(*doc, "chirpstack_provisioned", out.chirpstack_provisioned, true));
  HALVORA_TRY(read_bool(*doc, "keys_already_present", out.keys_already_present, false));
  HALVORA_TRY(read_bool(*doc, "keys_created", out.keys_created, false));
  HALVORA_TRY(read_bool(*doc, "keys_rotated", out.keys_rotated, false));
  HALVORA_TRY(read_optional_string(*doc, "linked_user_id", out.linked_user_id));
  return out;
}

Result<JoinStatusBody> parse_join_status_body(std::string_view text) {
  auto doc = read_object(text);
  if (!doc) return fail(std::move(doc).error());
  JoinStatusBody out;
  // "joined" must be present; "dev_addr" may be absent or null, whatever "joined" says.
  HALVORA_TRY(read_bool(*doc, "joined", out.joined, true));
  HALVORA_TRY(read_optional_string(*doc, "dev_addr", out.dev_addr));
  return out;
}

std::string http_status_text(unsigned status, std::string_view standard_phrase) {
  std::string out = std::to_string(status);
  if (!standard_phrase.empty()) {
    out += ' ';
    out += standard_phrase;
  }
  return out;
}

std::string commission_error_detail(const DaemonAnswer& answer, bool sensor_form) {
  // Any JSON whose "error" is a string names the failure; duplicates and trailing text do not matter here.
  try {
    auto doc = Json::parse(answer.body);
    if (doc.is_object()) {
      auto it = doc.find("error");
      if (it != doc.end() && it->is_string()) return it->get<std::string>();
    }
  } catch (const Json::exception&) {
  }
  // For the plain body "busy" the sensor form answers "busy", while the controller form goes on to
  // the HTTP status text. An empty body takes the status text in both forms.
  if (sensor_form && !answer.body.empty()) return answer.body;
  return "Edge commission failed with HTTP " + answer.status_text;
}

Result<DaemonBody> controller_commission_outcome(const DaemonAnswer& answer) {
  // Only 202 is success; a 200 is reported as a failure too.
  if (answer.status != 202)
    return fail("Edge ChirpStack registration failed: " + commission_error_detail(answer, false));
  auto body = parse_daemon_body(answer.body);
  if (!body) return fail("Edge daemon returned an invalid response: " + body.error());
  return body;
}

bool commission_refused_session(const DaemonAnswer& answer, bool sent_link_access_token) {
  // With the sensor form the detail is empty only when the body's "error" is itself an empty
  // string, since every other path ends in a non-empty text.
  return answer.status == 401 && sent_link_access_token && !commission_error_detail(answer, true).empty();
}

Result<DaemonCommissionBody> sensor_commission_outcome(const DaemonAnswer& answer, bool sent_link_access_token) {
  if (answer.status == 202) {
    auto body = parse_daemon_commission_body(answer.body);
    if (!body) return fail("Edge daemon returned an invalid commission response: " + body.error());
    return body;
  }
  const std::string detail = commission_error_detail(answer, true);
  switch (answer.status) {
    case 401:
      // A 401 has two causes with different remedies: the person's session or the daemon's API
      // token. A request sent without a session token can only end in the second text.
      if (commission_refused_session(answer, sent_link_access_token)) return fail("Edge Server did not accept your session: " + detail);
      return fail(
          "Edge daemon rejected the API token. Restart Edge Server so it can rotate an insecure api.token, or set "
          "HALVORA_DAEMON_API_TOKEN.");
    case 409: return fail("Sensor is linked to another account: " + detail);
    case 503:
      return fail("Edge ChirpStack is not ready for commissioning: " + detail +
                  ". Open Edge Server setup → ChirpStack, create an API key, then try again.");
    default: return fail("Edge commission failed: " + detail);
  }
}

}  // namespace halvora::core::edge_link
