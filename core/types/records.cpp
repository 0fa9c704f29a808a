/*
 * Supplies the default BLE settings, decides between cloud and Edge for a storage target without
 * touching the network, and writes device action results as JSON.
 */
#include "core/types/records.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace halvora::core {

BleIngestSettings default_ble_ingest_settings() { return {}; }

StorageTarget default_storage_target() { return {}; }

Result<UploadDestination> upload_destination(const StorageTarget& t,
                                             bool (*same_origin)(const std::string&, const std::string&)) {
  // A project that is blank after trimming counts as none and leads on to the Edge checks; a named
  // one wins even if an Edge is set too.
  if (t.project_id && !trim_ascii_space(*t.project_id).empty()) {
    std::string region = t.region ? trim_ascii_space(*t.region) : std::string();
    if (region.empty()) region = "us-central1";
    return UploadDestination{UploadDestination::Kind::Cloud, region, {}};
  }
  if (!t.supabase_url) {
    return fail("no storage target configured: sign in to Halvora Cloud, or connect an Edge server");
  }
  if (!same_origin(t.timescale_api_url, *t.supabase_url)) {
    return fail("Timescale proxy must share the authenticated Supabase origin");
  }
  return UploadDestination{UploadDestination::Kind::Edge, {}, t.timescale_api_url};
}

std::string serialize_device_action_result(const DeviceActionResult& r) {
  // The ordered type keeps the keys as written here; plain json would sort them.
  nlohmann::ordered_json j;
  j["serialNumber"] = r.serial_number;
  j["action"] = r.action;
  j["success"] = r.success;
  return j.dump();
}

}  // namespace halvora::core
