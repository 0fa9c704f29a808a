// Sensor firmware update and scan: the image and version checks, up to two transfer attempts through
// the sensor's bootloader with the radio held, and the watch for the sensor's return with its new
// version, told as one of six outcomes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/app.hpp"

namespace halvora::desktop {

inline constexpr std::size_t kSensorImageMaxBytes = 1048576;
inline constexpr const char* kSensorFirmwareProgressEvent = "sensor-firmware-progress";

using VersionTriple = std::array<std::uint32_t, 3>;

// "v1.2.3", " 1.2.3 ", "+1.+2.3"; nothing when the text is not three numbers.
std::optional<VersionTriple> parse_version_triple(std::string_view text);
bool firmware_at_least(std::string_view version, const VersionTriple& required);

// The image from its base64 text when it is a usable GBL image (strict base64, 1 to 1 MiB, GBL tag).
std::optional<std::vector<std::uint8_t>> decode_sensor_image(std::string_view base64);

enum class SensorUpdateOutcome { Updated, NotReached, Refused, Stuck, NotVerified, NoFirmware };
const char* outcome_wire_text(SensorUpdateOutcome o);
const char* outcome_log_name(SensorUpdateOutcome o);

struct SensorUpdateResult {
  SensorUpdateOutcome outcome;
  std::optional<std::string> version;
};
Json sensor_update_result_json(const SensorUpdateResult& r);

struct SensorUpdateArgs {
  std::int64_t serial = 0;
  std::optional<std::string> peripheral_id;
  std::string image_base64;
  std::string expected_version;
  std::string access_token;
  std::vector<std::string> preexisting_update_mode_ids;
};

// The whole update; an error text only for the rejections before the radio work.
async::Task<Result<SensorUpdateResult>> run_sensor_firmware_update(App& app, SensorUpdateArgs args);

// The answer of ble_sensor_firmware_scan: {"sensors": [...], "updateMode": [...]}.
async::Task<Result<Json>> sensor_firmware_scan(App& app);

}  // namespace halvora::desktop
