// The Edge daemon's device API records, read and written without I/O: the commission request in its
// controller and sensor forms, the answers the desktop relies on (read strictly: a key given twice,
// a value of the wrong type or anything after the JSON value makes an answer invalid), and the texts
// that a failed commission call becomes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace halvora::core::edge_link {

inline constexpr const char* kCommissionPath = "/api/v1/devices/commission";
inline constexpr const char* kJoinStatusPath = "/api/v1/devices/lora-join-status/";

// The controller form names the device profile; the sensor form carries the person's session, which
// the daemon checks against the sensor's owner.
struct ControllerCommission {
  std::string device_profile_name;
};
struct SensorCommission {
  std::optional<SecretString> link_access_token;  // trimmed; nothing when absent or blank
};

struct DaemonCommissionRequest {
  std::uint64_t serial_number = 0;
  std::string dev_eui;   // 16 lower-case hex digits
  SecretString app_key;  // 32 lower-case hex digits
  std::string name;
  bool force_rotate = false;
  std::variant<ControllerCommission, SensorCommission> variant;
};

// The request as compact JSON; every key of its form is written, none is left out. The text holds
// the AppKey, so it lives in a wiping holder.
SecretString commission_request_json(const DaemonCommissionRequest& request);

// What the controller form reads from a 202 answer.
struct DaemonBody {
  std::string application_id;
  std::string device_profile_id;
  bool keys_rotated = false;
};

// What the sensor form reads from a 202 answer.
struct DaemonCommissionBody {
  std::uint64_t serial_number = 0;
  std::string dev_eui;
  std::string application_id;
  std::string device_profile_id;
  std::string join_eui;
  bool chirpstack_provisioned = false;
  bool keys_already_present = false;
  bool keys_created = false;
  bool keys_rotated = false;
  std::optional<std::string> linked_user_id;
};

struct JoinStatusBody {
  bool joined = false;
  std::optional<std::string> dev_addr;
};

// Each error is the JSON reader's message.
Result<DaemonBody> parse_daemon_body(std::string_view text);
Result<DaemonCommissionBody> parse_daemon_commission_body(std::string_view text);
Result<JoinStatusBody> parse_join_status_body(std::string_view text);

// A commission call that reached the daemon: its status and whole body (empty when the body could not
// be read). `status_text` is the code and its standard reason phrase ("503 Service Unavailable").
struct DaemonAnswer {
  unsigned status = 0;
  std::string status_text;
  std::string body;
};

// The detail of a failed commission answer: the body's string "error", then (sensor form only) the
// body as text, then "Edge commission failed with HTTP {status_text}".
std::string commission_error_detail(const DaemonAnswer& answer, bool sensor_form);

// A commission answer as each form reads it: the record of a 202, or the form's failure text.
Result<DaemonBody> controller_commission_outcome(const DaemonAnswer& answer);
Result<DaemonCommissionBody> sensor_commission_outcome(const DaemonAnswer& answer, bool sent_link_access_token);
// Whether a sensor commission answer refused the session's token that the request carried (a 401
// with the Edge's reason), rather than the daemon's API token.
bool commission_refused_session(const DaemonAnswer& answer, bool sent_link_access_token);

// "503 Service Unavailable"; the bare code when it has no standard phrase.
std::string http_status_text(unsigned status, std::string_view standard_phrase);

}  // namespace halvora::core::edge_link
