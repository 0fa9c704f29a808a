// Typed proxies, one per BlueZ interface we use, over the awaitable calls of dbus_bus.hpp.
// Private to the BlueZ implementation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ble/bluez/dbus_bus.hpp"

namespace halvora::platform::ble::bluez {

class ObjectManagerProxy {
 public:
  explicit ObjectManagerProxy(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  Task<BleResult<ObjectTree>> get_managed_objects();

 private:
  std::shared_ptr<Bus> bus_;
};

class PropertiesProxy {
 public:
  PropertiesProxy(std::shared_ptr<Bus> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}
  Task<BleResult<PropertyMap>> get_all(const char* iface);
  Task<BleResult<std::optional<PropValue>>> get(const char* iface, const char* name);

 private:
  std::shared_ptr<Bus> bus_;
  std::string path_;
};

class Adapter1Proxy {
 public:
  Adapter1Proxy(std::shared_ptr<Bus> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}
  // LE transport; service UUIDs narrow the results when given.
  Task<BleStatus> set_discovery_filter(const std::vector<std::string>& uuids);
  Task<BleStatus> start_discovery();
  Task<BleStatus> stop_discovery();

 private:
  std::shared_ptr<Bus> bus_;
  std::string path_;
};

class Device1Proxy {
 public:
  Device1Proxy(std::shared_ptr<Bus> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}
  Task<BleStatus> connect();
  Task<BleStatus> disconnect();

 private:
  std::shared_ptr<Bus> bus_;
  std::string path_;
};

class GattCharacteristic1Proxy {
 public:
  GattCharacteristic1Proxy(std::shared_ptr<Bus> bus, std::string path)
      : bus_(std::move(bus)), path_(std::move(path)) {}
  Task<BleResult<std::vector<std::uint8_t>>> read_value();
  // type "request" (acknowledged) or "command" (without response)
  Task<BleStatus> write_value(std::vector<std::uint8_t> value, const char* type);
  Task<BleStatus> start_notify();
  void stop_notify_no_reply();

 private:
  std::shared_ptr<Bus> bus_;
  std::string path_;
};

}  // namespace halvora::platform::ble::bluez
