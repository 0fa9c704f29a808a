// Test helpers: a private D-Bus bus with the BlueZ look-alike on it (started and stopped by the test),
// and a capture of the BLE foundation's log lines.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

namespace halvora::test {

// Starts a private bus with sim/bluez and `scenario` on it (through tools/with-ble-sim), and points
// DBUS_SYSTEM_BUS_ADDRESS of this process at the bus. Everything is stopped when the object goes.
class BleSim {
 public:
  explicit BleSim(const nlohmann::json& scenario);
  ~BleSim();
  BleSim(const BleSim&) = delete;
  BleSim& operator=(const BleSim&) = delete;

  const std::string& address() const { return address_; }

  // The simulator's control interface (see sim/bluez/README.md).
  nlohmann::json stats();
  nlohmann::json device_stats(const std::string& address) { return stats()["devices"][address]; }
  void set_faults(const std::string& address, const nlohmann::json& faults);
  void set_adapter_faults(const nlohmann::json& faults);
  void add_device(const nlohmann::json& device);
  void remove_device(const std::string& address);
  void notify(const std::string& address, const std::string& characteristic, const std::vector<std::uint8_t>& value);
  // A device's own state (for a controller: bonds, frames received, outputs) and changes to it.
  nlohmann::json device_state(const std::string& address);
  void set_device_state(const std::string& address, const nlohmann::json& changes);

 private:
  std::string control(const std::string& method, const std::vector<std::string>& args,
                      const std::vector<std::uint8_t>* bytes = nullptr);

  void shut_down();

  pid_t pid_ = -1;  // tools/with-ble-sim
  int stdin_fd_ = -1;
  std::string address_;
  std::string scenario_path_;
};

// Another BlueZ client on the simulator's bus that keeps discovery running while it lives, as an
// open Bluetooth settings panel does (sim/bluez/scanning_client.py, without DuplicateData).
class ScanningClient {
 public:
  explicit ScanningClient(const BleSim& sim);
  ~ScanningClient();
  ScanningClient(const ScanningClient&) = delete;
  ScanningClient& operator=(const ScanningClient&) = delete;

 private:
  void stop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// Keeps every line logged by the BLE loggers while it lives (at debug level and above).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Lines that contain `text`.
  std::size_t count(const std::string& text) const;
  bool contains(const std::string& text) const { return count(text) > 0; }

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::vector<int> levels_;
};

// A scenario device: a Halvora sensor advertising `advert` fields.
nlohmann::json sensor(const std::string& address, std::uint32_t serial, nlohmann::json advert = nlohmann::json::object());

// A scenario device: a Qel controller (sim/bluez/controller.py); `extra` adds or replaces its keys,
// for example {{"bond_generation", 3}, {"pairing_window", true}}.
nlohmann::json controller(const std::string& address, std::uint32_t serial,
                          nlohmann::json extra = nlohmann::json::object());

}  // namespace halvora::test
