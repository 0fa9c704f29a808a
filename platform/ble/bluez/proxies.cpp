// Typed BlueZ proxies: argument and reply shapes of each method we call.
#include "platform/ble/bluez/proxies.hpp"

namespace halvora::platform::ble::bluez {

namespace {

using VariantMap = std::map<std::string, sdbus::Variant>;

// Builds each request to BlueZ from a bus, an object path, an interface and two callbacks, all
// handed to the shared call template: one callback writes the arguments into the message, the
// other turns the reply into a typed value. Methods whose reply carries nothing go through
// call_void, whose parser ignores the reply, so that only success or the error remains. The
// proxies hold no more than the bus and a path, so no call depends on state left by an earlier
// one. StopNotify is the exception to this path: it is sent without waiting for an answer.
Task<BleStatus> call_void(std::shared_ptr<Bus> bus, std::string path, const char* iface, const char* method,
                          std::function<void(sdbus::MethodCall&)> fill = {}) {
  std::function<bool(sdbus::MethodReply&)> parse = [](sdbus::MethodReply&) { return true; };
  auto r = co_await call<bool>(std::move(bus), std::move(path), iface, method, std::move(fill), std::move(parse));
  if (!r) co_return fail(std::move(r).error());
  co_return BleStatus{};
}

}  // namespace

Task<BleResult<ObjectTree>> ObjectManagerProxy::get_managed_objects() {
  return call<ObjectTree>(bus_, "/", kObjectManagerIface, "GetManagedObjects", {},
                          [](sdbus::MethodReply& reply) { return read_object_tree(reply); });
}

Task<BleResult<PropertyMap>> PropertiesProxy::get_all(const char* iface) {
  // The task may run after the caller's text has gone, so the lambda captures an owned string, not
  // the pointer.
  std::string name = iface;
  return call<PropertyMap>(
      bus_, path_, kPropertiesIface, "GetAll", [name](sdbus::MethodCall& m) { m << name; },
      [](sdbus::MethodReply& reply) { return read_properties(reply); });
}

Task<BleResult<std::optional<PropValue>>> PropertiesProxy::get(const char* iface, const char* name) {
  std::string i = iface, n = name;
  return call<std::optional<PropValue>>(
      bus_, path_, kPropertiesIface, "Get", [i, n](sdbus::MethodCall& m) { m << i << n; },
      [n](sdbus::MethodReply& reply) -> std::optional<PropValue> {
        sdbus::Variant v;
        reply >> v;
        // Get answers with one bare variant. Wrapping it in a one-entry map lets the decoder for
        // whole property sets handle it too. If decoding leaves no entry under the name, the call
        // still succeeds, with an empty optional.
        auto decoded = decode_properties(VariantMap{{n, v}});
        auto it = decoded.find(n);
        if (it == decoded.end()) return std::nullopt;
        return it->second;
      });
}

Task<BleStatus> Adapter1Proxy::set_discovery_filter(const std::vector<std::string>& uuids) {
  return call_void(bus_, path_, kAdapterIface, "SetDiscoveryFilter", [uuids](sdbus::MethodCall& m) {
    VariantMap filter;
    filter.emplace("Transport", sdbus::Variant(std::string("le")));
    // Every advertisement reaches us as a property change, also of devices that BlueZ knows already
    // while another client keeps discovery running (otherwise a known device is announced again
    // only when discovery restarts, and a scan window would hear nothing of it).
    filter.emplace("DuplicateData", sdbus::Variant(true));
    // With no UUIDs the key is left out altogether, so the filter does not narrow by service.
    if (!uuids.empty()) filter.emplace("UUIDs", sdbus::Variant(uuids));
    m << filter;
  });
}

Task<BleStatus> Adapter1Proxy::start_discovery() { return call_void(bus_, path_, kAdapterIface, "StartDiscovery"); }

Task<BleStatus> Adapter1Proxy::stop_discovery() { return call_void(bus_, path_, kAdapterIface, "StopDiscovery"); }

Task<BleStatus> Device1Proxy::connect() { return call_void(bus_, path_, kDeviceIface, "Connect"); }

Task<BleStatus> Device1Proxy::disconnect() { return call_void(bus_, path_, kDeviceIface, "Disconnect"); }

Task<BleResult<std::vector<std::uint8_t>>> GattCharacteristic1Proxy::read_value() {
  // ReadValue's signature requires an options dictionary, so an empty one is written even though
  // no option is set.
  return call<std::vector<std::uint8_t>>(
      bus_, path_, kGattCharacteristicIface, "ReadValue", [](sdbus::MethodCall& m) { m << VariantMap{}; },
      [](sdbus::MethodReply& reply) {
        std::vector<std::uint8_t> value;
        reply >> value;
        return value;
      });
}

Task<BleStatus> GattCharacteristic1Proxy::write_value(std::vector<std::uint8_t> value, const char* type) {
  std::string t = type;
  return call_void(bus_, path_, kGattCharacteristicIface, "WriteValue",
                   [value = std::move(value), t](sdbus::MethodCall& m) {
                     VariantMap options;
                     options.emplace("type", sdbus::Variant(t));
                     // The order is part of the method's signature: the bytes first, then the
                     // options.
                     m << value << options;
                   });
}

Task<BleStatus> GattCharacteristic1Proxy::start_notify() {
  return call_void(bus_, path_, kGattCharacteristicIface, "StartNotify");
}

// Returns no task, so it can be called where nothing can be awaited; the caller does not learn
// whether it succeeded.
void GattCharacteristic1Proxy::stop_notify_no_reply() {
  send_no_reply(bus_, path_, kGattCharacteristicIface, "StopNotify");
}

}  // namespace halvora::platform::ble::bluez
