// Serial adapters: listing what the system knows and a raw 8N1 port with bounded reads and writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace halvora::platform::serial {

enum class PortType { Usb, Pci, Bluetooth, Unknown };

std::string_view port_type_name(PortType type);  // "usb", "pci", "bluetooth", "unknown"

struct PortInfo {
  std::string name;  // the device node, e.g. /dev/ttyUSB0
  PortType type = PortType::Unknown;
  std::optional<std::uint16_t> vendor_id;   // USB only
  std::optional<std::uint16_t> product_id;  // USB only
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
};

// Where the listing looks. Tests point it at a fake sysfs tree.
struct ListingRoots {
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path dev = "/dev";
};

// Every tty with a device behind it (8250 slots without a UART left out), in directory order,
// followed by the existing paths of HALVORA_EXTRA_SERIAL_PORTS (":"-separated) as "unknown".
Result<std::vector<PortInfo>> list_ports(const ListingRoots& roots = {});

// Whether list_ports would list a port of exactly this name, without describing every port.
Result<bool> port_is_listed(const std::string& name, const ListingRoots& roots = {});

// An open port. Reads and writes wait at most the port's time-out.
class Port {
 public:
  virtual ~Port() = default;
  // One byte; fails with the time-out or the device's error text.
  virtual Result<std::uint8_t> read_byte() = 0;
  virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
  // Waits until what was written has left the adapter.
  virtual Status flush() = 0;
  // Drops whatever was received and not yet read.
  virtual Status clear_input() = 0;
  virtual Status set_timeout(std::chrono::nanoseconds timeout) = 0;
  virtual std::chrono::nanoseconds timeout() const = 0;
};

struct PortSettings {
  std::uint32_t baud_rate = 115200;
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);
};

// Opens a port raw 8N1 without flow control and takes it exclusively (TIOCEXCL and an flock, since
// root passes TIOCEXCL). The error is the system's text.
Result<std::unique_ptr<Port>> open_port(const std::string& name, const PortSettings& settings);

}  // namespace halvora::platform::serial
