// The floor of the configuration benchmark: a bare sdbus-c++ client writing the frames the program
// writes, with the same pauses, to a Qel controller whose pairing window is open.
//
// usage: bare_config SERIAL_HEX WINDOW_MS SETTLE_MS FRAMES_JSON
// (on the bus of DBUS_SYSTEM_BUS_ADDRESS; FRAMES_JSON holds {"transfer": [hex], "schedule": [hex],
// "transfer_pause_ms", "schedule_pause_ms"})
//
// Each line on standard input is "push" or "schedule"; each answers one compact JSON line. Both open
// the link as the program does: one scan window, the controller found by its serial
// (GetManagedObjects) and looked up again by its address (GetManagedObjects), Connect, its state
// (GetAll), the characteristics (GetManagedObjects), the settle wait, 'S'; both end it with Connected
// (Get) and Disconnect.
// push: StartNotify on the transfer characteristic, the transfer frames with the pause between them,
// the ACK notification, StopNotify.
// schedule: the schedule frames with the pause after each.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/bench/ble/bare_bluez.hpp"

namespace {

using namespace halvora::bench::bare;
using nlohmann::json;

const std::string kSecurityControl = "52133f54-0877-43a0-a4a7-a214f0e20995";
const std::string kCommands = "4a48616c-766f-7261-0003-000000000000";
const std::string kTransfer = "4a48616c-766f-7261-0007-000000000000";

class Client {
 public:
  Client(std::uint32_t serial, int window_ms, int settle_ms, const json& frames)
      : serial_(serial), window_(window_ms), settle_(settle_ms),
        transfer_pause_(static_cast<long>(frames.at("transfer_pause_ms").get<double>())),
        schedule_pause_(static_cast<long>(frames.at("schedule_pause_ms").get<double>())) {
    for (auto& h : frames.at("transfer")) transfer_.push_back(from_hex(h.get<std::string>()));
    for (auto& h : frames.at("schedule")) schedule_.push_back(from_hex(h.get<std::string>()));
  }

  json push() {
    auto [device, chars] = open();
    Bytes ack;
    try {
      const std::string& transfer = chars.at(kTransfer);
      bluez_.start_notify(transfer);
      bluez_.clear_notifications();
      for (std::size_t i = 0; i < transfer_.size(); ++i) {
        if (i > 0) bluez_.run_for(transfer_pause_);
        bluez_.write_value(transfer, transfer_[i]);
      }
      ack = bluez_.wait_notification(transfer, [](const Bytes& v) { return v.size() == 8 && v[0] == 0x17; });
      bluez_.stop_notify_no_reply(transfer);
    } catch (...) {
      bluez_.disconnect_if_connected(device);
      throw;
    }
    bluez_.disconnect_if_connected(device);
    if (ack[2] != 0) throw std::runtime_error("transfer refused: status " + std::to_string(ack[2]));
    const std::uint32_t version = ack[4] | std::uint32_t(ack[5]) << 8 | std::uint32_t(ack[6]) << 16 | std::uint32_t(ack[7]) << 24;
    return {{"kind", "transfer"}, {"status", "applied"}, {"appliedVersion", version}};
  }

  json schedule() {
    auto [device, chars] = open();
    try {
      const std::string& commands = chars.at(kCommands);
      for (const auto& frame : schedule_) {
        bluez_.write_value(commands, frame);
        bluez_.run_for(schedule_pause_);
      }
    } catch (...) {
      bluez_.disconnect_if_connected(device);
      throw;
    }
    bluez_.disconnect_if_connected(device);
    return {{"framesWritten", schedule_.size()}, {"success", true}};
  }

 private:
  // Scan, lookup, Connect, the characteristics, the settle wait, the authorization.
  std::pair<std::string, std::map<std::string, std::string>> open() {
    // The device heard with the serial (GetManagedObjects after the window), looked up again by its
    // address (GetManagedObjects), as the program resolves it.
    const std::string device = bluez_.lookup_device(address_of(bluez_.scan_for_serial(serial_, window_)));
    bluez_.connect_resolved(device);
    auto chars = bluez_.characteristics(device);
    try {
      bluez_.run_for(settle_);
      bluez_.write_value(chars.at(kSecurityControl), {'S'});
    } catch (...) {
      bluez_.disconnect_if_connected(device);
      throw;
    }
    return {device, std::move(chars)};
  }

  Bluez bluez_;
  std::uint32_t serial_;
  Millis window_, settle_, transfer_pause_, schedule_pause_;
  std::vector<Bytes> transfer_, schedule_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bare_config SERIAL_HEX WINDOW_MS SETTLE_MS FRAMES_JSON\n");
    return 2;
  }
  std::ifstream in(argv[4]);
  const json frames = json::parse(in);
  Client client(static_cast<std::uint32_t>(std::stoul(argv[1], nullptr, 16)), std::stoi(argv[2]), std::stoi(argv[3]),
                frames);
  std::string line;
  while (std::getline(std::cin, line)) {
    json answer;
    try {
      answer = {{"ok", true}, {"value", line == "push" ? client.push() : client.schedule()}};
    } catch (const std::exception& e) {  // the benchmark reports it and stops
      answer = {{"ok", false}, {"value", e.what()}};
    }
    std::fputs((answer.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
