// The floor of the firmware benchmark: a bare sdbus-c++ client updating a Qel controller and a sensor
// with the D-Bus calls the program makes, the same chunks, the same pauses and the same
// acknowledgement waits.
//
// usage: bare_firmware CONTROLLER_SERIAL_HEX SENSOR_SERIAL_HEX TIME_SCALE
// (on the bus of DBUS_SYSTEM_BUS_ADDRESS)
//
// Each line on standard input is "controller IMAGE SIGNATURE" or "sensor IMAGE"; each answers one
// compact JSON line, {"ok":true} or {"ok":false,"error":TEXT}.
//   controller: scan, Connect, 'S', StartNotify on OTA control, BEGIN and its acknowledgement, 96-byte
//   chunks written with response with the scaled 22 ms pause and a data acknowledgement awaited after
//   every 8th (the next chunk from the offset it names), END and its acknowledgement, Disconnect.
//   sensor: scan, Connect, reboot command, Disconnect, scan for the bootloader, Connect, begin,
//   96-byte chunks written with response with the scaled 12 ms pause, end, Disconnect.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/bench/ble/bare_bluez.hpp"
#include "tests/bench/ble/bare_serve.hpp"

namespace {

using namespace halvora::bench::bare;

const std::string kSecurityControl = "52133f54-0877-43a0-a4a7-a214f0e20995";
const std::string kOtaControl = "4a48616c-766f-7261-0008-000000000000";
const std::string kOtaData = "4a48616c-766f-7261-0006-000000000000";
const std::string kBootService = "1d14d6ee-fd63-4fa1-bfa4-8f47b42119f0";
const std::string kBootControl = "f7bf3564-fb6d-4e53-88a4-5e37e0326063";
const std::string kBootData = "984227f3-34fc-4045-a5d0-2c581f81a153";
constexpr std::size_t kChunk = 96;

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t crc32(const Bytes& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Client {
 public:
  Client(std::uint32_t controller, std::uint32_t sensor, double scale)
      : controller_(controller), sensor_(sensor), scale_(scale) {}

  void update_controller(const Bytes& image, const Bytes& signature) {
    const std::string device = scan([&](const Props& p) { return advertised_serial(p) == controller_; });
    auto chars = connect(device);
    try {
      bus_.write_value(chars.at(kSecurityControl), {'S'});
      const std::string control = chars.at(kOtaControl), data = chars.at(kOtaData);
      bus_.start_notify(control);
      bus_.clear_notifications();
      Bytes begin{1, 0xFE};
      put_u32(begin, 1);
      put_u32(begin, static_cast<std::uint32_t>(image.size()));
      bus_.write_value(control, begin);
      bus_.wait_notification(control, prefix({0x01, 0x00}));
      std::size_t offset = 0;
      int since_ack = 0;
      Bytes frame;
      frame.reserve(4 + kChunk);
      while (offset < image.size()) {
        const std::size_t len = std::min(kChunk, image.size() - offset);
        frame.clear();
        put_u32(frame, static_cast<std::uint32_t>(offset));
        frame.insert(frame.end(), image.begin() + offset, image.begin() + offset + len);
        bus_.write_value(data, frame);
        if (++since_ack == 8) {
          since_ack = 0;
          const Bytes ack = bus_.wait_notification(control, [](const Bytes& v) { return !v.empty() && v[0] == 0x10; });
          if (ack.size() < 6) throw std::runtime_error("short data acknowledgement");
          offset = ack[2] | std::size_t(ack[3]) << 8 | std::size_t(ack[4]) << 16 | std::size_t(ack[5]) << 24;
        } else {
          offset += len;
        }
        pause(22);
      }
      Bytes end{2};
      put_u32(end, crc32(image));
      end.push_back(64);
      end.insert(end.end(), signature.begin(), signature.end());
      bus_.write_value(control, end);
      bus_.wait_notification(control, prefix({0x02, 0x00}));
      bus_.stop_notify(control);
    } catch (...) {
      quietly([&] { bus_.disconnect(device); });
      throw;
    }
    bus_.disconnect(device);
  }

  void update_sensor(const Bytes& image) {
    const std::string device = scan([&](const Props& p) { return advertised_serial(p) == sensor_; });
    auto chars = connect(device);
    quietly([&] { bus_.write_value(chars.at(kBootControl), {0x00}); });  // the sensor may drop the link as it reboots
    quietly([&] { bus_.disconnect(device); });
    const std::string boot = scan([&](const Props& p) {
      auto* uuids = p.get<std::vector<std::string>>("UUIDs");
      return uuids != nullptr && std::find(uuids->begin(), uuids->end(), kBootService) != uuids->end();
    });
    chars = connect(boot);
    try {
      bus_.write_value(chars.at(kBootControl), {0x00});
      pause(200);
      const std::string data = chars.at(kBootData);
      Bytes chunk;
      for (std::size_t offset = 0; offset < image.size(); offset += kChunk) {
        chunk.assign(image.begin() + offset, image.begin() + std::min(image.size(), offset + kChunk));
        bus_.write_value(data, chunk);
        if (offset + kChunk < image.size()) pause(12);
      }
      quietly([&] { bus_.write_value(chars.at(kBootControl), {0x03}); });
    } catch (...) {
      quietly([&] { bus_.disconnect(boot); });
      throw;
    }
    quietly([&] { bus_.disconnect(boot); });
  }

 private:
  static std::function<bool(const Bytes&)> prefix(Bytes p) {
    return [p = std::move(p)](const Bytes& v) { return v.size() >= p.size() && std::equal(p.begin(), p.end(), v.begin()); };
  }

  static void quietly(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception&) {
    }
  }

  void pause(double ms) { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms * scale_)); }

  // Scan windows of 300 ms (up to 40) until a device of hci0 matches.
  std::string scan(const std::function<bool(const Props&)>& match) {
    const std::string under = std::string(kAdapterPath) + "/";
    for (int i = 0; i < 40; ++i) {
      bus_.scan_window(Millis(300));
      for (auto& [path, ifaces] : bus_.managed_objects()) {
        const Props* p = ifaces.find(kDeviceIface);
        if (p != nullptr && path.compare(0, under.size(), under) == 0 && match(*p)) return path;
      }
    }
    throw std::runtime_error("device not heard");
  }

  std::map<std::string, std::string> connect(const std::string& device) {
    bus_.connect_resolved(device);
    return bus_.characteristics(device);
  }

  std::uint32_t controller_, sensor_;
  double scale_;
  Bluez bus_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bare_firmware CONTROLLER_SERIAL_HEX SENSOR_SERIAL_HEX TIME_SCALE\n");
    return 2;
  }
  return serve_lines("bare_firmware", [&]() -> LineHandler {
    auto client = std::make_shared<Client>(static_cast<std::uint32_t>(std::stoul(argv[1], nullptr, 16)),
                                           static_cast<std::uint32_t>(std::stoul(argv[2], nullptr, 16)),
                                           std::stod(argv[3]));
    return [client](const std::string& line) {
      std::istringstream words(line);
      std::string what, image, signature;
      words >> what >> image >> signature;
      if (what == "controller") {
        client->update_controller(read_file(image), read_file(signature));
      } else if (what == "sensor") {
        client->update_sensor(read_file(image));
      } else {
        throw std::runtime_error("unknown request " + what);
      }
      return std::string("{\"ok\":true}");
    };
  });
}
