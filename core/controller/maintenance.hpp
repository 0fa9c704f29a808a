// Whether the signed-in user may change a device: asked of the maker's cloud when a cloud project is
// configured, else of the site's Edge server. Success, or one text for the person.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/controller/cloud_calls.hpp"
#include "core/edge_link/unanswered_edges.hpp"

namespace halvora::core::controller {

inline constexpr std::chrono::seconds kMaintenanceTimeout{8};

async::Task<Status> authorize_controller_maintenance(std::string device_id, std::string access_token,
                                                     std::int64_t serial, ConfigSlot config);
// `work` says what waits when the Edge does not answer (see edge_link::unanswered_edge_text).
async::Task<Status> authorize_sensor_maintenance(std::string access_token, std::int64_t serial, ConfigSlot config,
                                                 edge_link::EdgeWork work = edge_link::EdgeWork::SensorChange);
// The same check, for a caller that tells a refusal of the sensor from a check its Edge did not answer.
struct SensorMaintenanceCheck {
  Status allowed;
  bool edge_unanswered = false;  // the Edge did not answer: nothing was decided about the sensor
};
async::Task<SensorMaintenanceCheck> check_sensor_maintenance(
    std::string access_token, std::int64_t serial, ConfigSlot config,
    edge_link::EdgeWork work = edge_link::EdgeWork::SensorChange);
// What `authorize_sensor_maintenance` would refuse before it sends anything (no session, no place to
// ask, the session of another server, an Edge whose certificate changed), with its words; asked before
// the person is asked to confirm.
async::Task<Status> sensor_maintenance_can_start(std::string access_token, ConfigSlot config);
// Whether the checks go to an Edge whose certificate no longer matches its pin (met in this run and not
// confirmed since): a failed check is then that, in its words, and no refusal of the device.
async::Task<bool> maintenance_certificate_changed(ConfigSlot config);

// The pinned client of the address's origin when it has a pin, else a plain client (8 s).
Result<std::shared_ptr<net::HttpClient>> build_authorization_client(std::string_view address);

// Whether the comma-separated header value lists the serial in decimal.
bool serial_in_authorized_list(std::string_view header_value, std::int64_t serial);

// "403 Forbidden", "599 <unknown status code>"
std::string status_with_reason(unsigned status);

// The Edge address of a function: `base` without trailing "/", then "/", parsed, `path` resolved.
// Fails with `invalid_text` or `resolve_text`.
Result<std::string> edge_function_address(std::string_view base, std::string_view path, std::string_view invalid_text,
                                          std::string_view resolve_text);

}  // namespace halvora::core::controller
