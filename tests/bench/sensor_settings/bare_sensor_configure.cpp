// The floor of the sensor LoRaWAN benchmark: a bare client on sdbus-c++ doing what one
// ble_configure_lora does, in the same order: the maintenance check (one POST to the Edge on a new
// connection), one scan window, the listing, Connect, the live read, the network write, a pause, the
// interval write, a pause, the restart write, Disconnect.
//
// usage: bare_sensor_configure SERIAL_HEX WINDOW_MS PAUSE_MS EDGE_BASE ANON_KEY TOKEN
// (on the bus of DBUS_SYSTEM_BUS_ADDRESS)
//
// Each line on standard input ("configure CODE MINUTES") answers one compact JSON line {"ok"}, or
// {"ok":false,"error"}.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/bench/ble/bare_bluez.hpp"
#include "tests/bench/ble/bare_link.hpp"
#include "tests/bench/ble/bare_serve.hpp"
#include "tests/bench/sensor_sync/bare_http.hpp"

namespace {

using namespace halvora::bench::bare;

const std::string kLive = "90adacf8-9a89-4629-acee-8db50da3544d";
const std::string kControl = "05ec0245-c62c-4bfd-af1d-ee8106832f3b";

class Client {
 public:
  Client(std::uint32_t serial, int window_ms, int pause_ms, std::string edge, std::string anon_key, std::string token)
      : serial_(serial), window_(window_ms), pause_(pause_ms), edge_(std::move(edge)) {
    headers_ = "Authorization: Bearer " + token + "\r\napikey: " + anon_key +
               "\r\nx-halvora-scope: timescale:ingest\r\nx-original-method: POST\r\n"
               "x-original-uri: /api/v1/data/bulk?serialNumbers=" +
               std::to_string(serial) + "\r\n";
  }

  void configure(int code, int minutes) {
    {
      HttpClient http(edge_);
      const HttpAnswer a = http.request("POST", "/functions/v1/timescale-authorize", headers_, "");
      if (a.status != 204) throw std::runtime_error("maintenance check answered " + std::to_string(a.status));
    }
    const std::string device = find_by_serial(bus_, serial_, Millis(window_));
    try {
      bus_.connect_resolved(device);
      const auto chars = bus_.characteristics(device);
      bus_.read_value(chars.at(kLive));
      const std::string& control = chars.at(kControl);
      bus_.write_value(control, {0x4C, 0x43, static_cast<std::uint8_t>(code)});
      std::this_thread::sleep_for(Millis(pause_));
      bus_.write_value(control, {0x56, static_cast<std::uint8_t>(minutes)});
      std::this_thread::sleep_for(Millis(pause_));
      bus_.write_value(control, {'Z'});
    } catch (...) {
      disconnect_if_connected(bus_, device);
      throw;
    }
    disconnect_if_connected(bus_, device);
  }

 private:
  std::uint32_t serial_;
  int window_, pause_;
  std::string edge_, headers_;
  Bluez bus_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: bare_sensor_configure SERIAL_HEX WINDOW_MS PAUSE_MS EDGE_BASE ANON_KEY TOKEN\n");
    return 2;
  }
  return serve_lines("bare_sensor_configure", [&]() -> LineHandler {
    auto client = std::make_shared<Client>(static_cast<std::uint32_t>(std::stoul(argv[1], nullptr, 16)),
                                           std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5], argv[6]);
    return [client](const std::string& line) {
      std::istringstream words(line);
      std::string what;
      int code = 0, minutes = 0;
      if (!(words >> what >> code >> minutes) || what != "configure") throw std::runtime_error("unknown request " + line);
      client->configure(code, minutes);
      return std::string("{\"ok\":true}");
    };
  });
}
