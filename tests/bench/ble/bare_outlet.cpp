// The floor of the outlet benchmark: a bare sdbus-c++ client linking a simulated LW005-MP outlet with
// the D-Bus calls the program makes: the device looked up (GetManagedObjects), Connect, its state
// (GetAll), the characteristics (GetManagedObjects), Connected (Get), the four StartNotify calls, the
// settle wait, the password frame, the three identity reads and the setting writes, each written with
// response and answered by a notification, then Connected (Get), StopNotify of the four (without a
// reply) and Disconnect.
//
// usage: bare_outlet ADDRESS PASSWORD SETTLE_MS WRITES
// (on the bus of DBUS_SYSTEM_BUS_ADDRESS; the adapter must already know the outlet)
//
// Each line on standard input asks for one link and answers one compact JSON line with the identity.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/bench/ble/bare_bluez.hpp"

namespace {

using namespace halvora::bench::bare;
using nlohmann::json;

std::string short_uuid(unsigned n) {
  char text[40];
  std::snprintf(text, sizeof text, "0000%04x-0000-1000-8000-00805f9b34fb", n);
  return text;
}

const std::string kPasswordChar = short_uuid(0xAA00), kClosingChar = short_uuid(0xAA01), kLowChar = short_uuid(0xAA02),
                  kHighChar = short_uuid(0xAA03);

class Client {
 public:
  Client(const std::string& address, const std::string& password, int settle_ms, int writes)
      : address_(address), password_(password.begin(), password.end()), settle_(settle_ms), writes_(writes) {}

  json link() {
    bluez_.drain();  // the signals of the program's link in between
    const std::string path = bluez_.lookup_device(address_);
    bluez_.connect_resolved(path);
    std::vector<Bytes> identity;
    std::map<std::string, std::string> chars;
    try {
      chars = bluez_.characteristics(path);
      if (!bluez_.is_connected(path)) throw std::runtime_error("the outlet disconnected");
      for (const auto* uuid : {&kPasswordChar, &kClosingChar, &kLowChar, &kHighChar}) bluez_.start_notify(chars.at(*uuid));
      bluez_.run_for(settle_);
      Bytes frame(4 + password_.size());
      frame[0] = 0xED, frame[1] = 1, frame[2] = 1, frame[3] = std::uint8_t(password_.size());
      std::copy(password_.begin(), password_.end(), frame.begin() + 4);
      if (exchange(chars.at(kPasswordChar), frame).at(4) != 1) throw std::runtime_error("password refused");
      for (std::uint8_t key : {2, 3, 4}) {
        Bytes reply = exchange(chars.at(kLowChar), {0xED, 0, key, 0});
        identity.emplace_back(reply.begin() + 4, reply.end());
      }
      for (int i = 0; i < writes_; ++i) {
        const auto key = std::uint8_t(0x10 + i);
        if (exchange(chars.at(key <= 0x60 ? kLowChar : kHighChar), {0xED, 1, key, 1, std::uint8_t(i & 0xFF)}).at(4) != 1)
          throw std::runtime_error("setting refused");
      }
    } catch (...) {
      end(path, chars);
      throw;
    }
    end(path, chars);
    return {{"dev_eui", identity[0]}, {"app_eui", identity[1]}, {"app_key", identity[2]}};
  }

 private:
  // The end of a link as the program ends it: Connected (Get), the four subscriptions dropped
  // (StopNotify without a reply), Disconnect.
  void end(const std::string& path, const std::map<std::string, std::string>& chars) {
    const bool connected = bluez_.is_connected(path);
    for (const auto* uuid : {&kPasswordChar, &kClosingChar, &kLowChar, &kHighChar})
      if (auto it = chars.find(*uuid); it != chars.end()) bluez_.stop_notify_no_reply(it->second);
    if (connected) bluez_.disconnect(path);
  }

  // One frame written with response and its answer (a notification of any of the characteristics).
  Bytes exchange(const std::string& characteristic, const Bytes& frame) {
    bluez_.drain();
    bluez_.clear_notifications();
    bluez_.write_value(characteristic, frame);
    const std::uint8_t key = frame[2];
    return bluez_.wait_notification(
        {}, [key](const Bytes& v) { return v.size() >= 4 && v[0] == 0xED && v[2] == key && v.size() >= v[3] + 4u; });
  }

  Bluez bluez_;
  std::string address_;
  Bytes password_;
  Millis settle_;
  int writes_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bare_outlet ADDRESS PASSWORD SETTLE_MS WRITES\n");
    return 2;
  }
  Client client(argv[1], argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
  std::string line;
  while (std::getline(std::cin, line)) {
    json answer;
    try {
      answer = {{"ok", true}, {"value", client.link()}};
    } catch (const std::exception& e) {  // the benchmark reports it and stops
      answer = {{"ok", false}, {"value", e.what()}};
    }
    std::fputs((answer.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
