#include "core/types/ble_status.hpp"

namespace halvora::core {

nlohmann::ordered_json ble_status_json(const BleStatus& s) {
  nlohmann::ordered_json j;
  j["status"] = s.status;
  // Written as a signed 64-bit number, as the web interface reads it.
  j["syncing_serial"] = s.syncing_serial ? nlohmann::ordered_json(static_cast<std::int64_t>(*s.syncing_serial))
                                         : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace halvora::core
