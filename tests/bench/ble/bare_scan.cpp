// The floor of the scan benchmark: a bare sdbus-c++ client doing the scan the program does.
//
// usage: bare_scan WINDOW_MS   (on the bus of DBUS_SYSTEM_BUS_ADDRESS)
//
// For every line on standard input it runs one scan window on hci0 (LE filter, start, follow what is
// heard for WINDOW_MS, stop), lists the adapter's devices with GetManagedObjects, decodes the Halvora
// advertisement of every device heard, keeps one record per serial and prints the device list as one
// compact JSON line.
#include <cstdio>
#include <iostream>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "tests/bench/ble/bare_bluez.hpp"

namespace {

using namespace halvora::bench::bare;
using nlohmann::json;

const char* region(int code) {
  static const char* names[] = {"UNKNOWN", "AS923", "AU915", "CN470", "CN779", "EU433",
                                "EU868",   "KR920", "IN865", "US915", "RU864"};
  return code >= 1 && code <= 10 ? names[code] : "UNKNOWN";
}

const char* network(int code) {
  static const char* names[] = {"UNKNOWN", "DISABLED", "HALVORA", "HELIUM", "TTN", "CHIRPSTACK", "OTHER"};
  return code >= 1 && code <= 6 ? names[code] : "UNKNOWN";
}

unsigned le16(const Bytes& p, std::size_t at) { return p[at] | unsigned(p[at + 1]) << 8; }

// The device-list record of a Halvora advertisement; null for one of another shape.
json entry(const Bytes& p) {
  if (p.size() < 23 || p.size() == 25 || p.size() == 26) return nullptr;
  const std::uint32_t serial = p[0] | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  char hex[9], firmware[16];
  std::snprintf(hex, sizeof hex, "%08X", serial);
  std::snprintf(firmware, sizeof firmware, "%d.%d.%d", p[4], p[5] & 0x0F, p[5] >> 4);
  return {{"serial_number", serial},
          {"hex_serial_number", hex},
          {"firmware_version", firmware},
          {"battery_level", p[6]},
          {"air_temp", p[7]},
          {"humidity", p[8]},
          {"vpd", le16(p, 9) / 1000.0},
          {"point_count", le16(p, 21)},
          {"pair_status", p[19] & 0x0F},
          {"lora_network_name", network(p[20] & 0x0F)},
          {"lora_region_name", region(p[17] >> 4)},
          {"lora_interval", p[18]},
          {"co2", le16(p, 11)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_scan WINDOW_MS\n");
    return 2;
  }
  const Millis window(std::stoi(argv[1]));
  Bluez bluez;
  const std::string adapter_prefix = std::string(kAdapterPath) + "/";
  std::unordered_set<std::string> heard;
  auto under_adapter = [&](const std::string& path) { return path.compare(0, adapter_prefix.size(), adapter_prefix) == 0; };
  bluez.on_interfaces_added([&](const std::string& path, const Interfaces& ifaces) {
    if (under_adapter(path) && ifaces.find(kDeviceIface) != nullptr) heard.insert(address_of(path));
  });
  bluez.on_properties_changed([&](const std::string& path, const std::string& iface, const Props& props) {
    if (iface == kDeviceIface && under_adapter(path) &&
        (props.has("RSSI") || props.has("ManufacturerData") || props.has("Name")))
      heard.insert(address_of(path));
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    heard.clear();
    bluez.scan_window(window);
    json list = json::array();
    std::unordered_set<std::uint32_t> serials;
    for (auto& [path, ifaces] : bluez.managed_objects()) {
      const Props* device = ifaces.find(kDeviceIface);
      if (device == nullptr) continue;
      const auto* owner = device->get<std::string>("Adapter");
      const auto* address = device->get<std::string>("Address");
      if (owner == nullptr || *owner != kAdapterPath || address == nullptr || !heard.count(*address)) continue;
      const Bytes* payload = manufacturer_data(*device);
      if (payload == nullptr) continue;
      json e = entry(*payload);
      if (!e.is_null() && serials.insert(e["serial_number"].get<std::uint32_t>()).second) list.push_back(std::move(e));
    }
    std::fputs((list.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
