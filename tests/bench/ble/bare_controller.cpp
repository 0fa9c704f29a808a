// The floor of the controller benchmark: a bare sdbus-c++ client pairing a Qel controller by cloud
// proof and sending it one output command, with the D-Bus calls and HTTPS requests the program makes.
//
// usage: bare_controller SERIAL_HEX PAIR_WINDOW_MS COMMAND_WINDOW_MS HOST PORT TOKEN CHALLENGE_HEX TIMEZONE
// (on the bus of DBUS_SYSTEM_BUS_ADDRESS; HTTPS with libcurl to 127.0.0.1:PORT under the TLS name
// HOST, checked against SSL_CERT_FILE, one connection kept alive across requests; with BARE_STATE_DIR
// set, a pairing records the bond there durably, as the program does, and a command reads it)
//
// Each line on standard input is "pair" or "command"; each answers one compact JSON line. Both open
// the link as the program does: one scan window, the controller found by its serial
// (GetManagedObjects) and looked up again by its address (GetManagedObjects), Connect, its state
// (GetAll), the characteristics (GetManagedObjects); both end it with Connected (Get) and Disconnect.
// pair: claim challenge write, attestation read, Device Info read, claim POST, nonce read,
// authorizeQelBle POST, 'P' + proof; the bond recorded (a new file, fsync, rename, fsync of the folder).
// command: the bonds read, 'S', Device Info read, StartNotify, output_on frame on channel 2, the result notification,
// status read, StopNotify.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/bench/ble/bare_bluez.hpp"

namespace {

using namespace halvora::bench::bare;
using nlohmann::json;

const std::string kSecurityControl = "52133f54-0877-43a0-a4a7-a214f0e20995";

std::string vendor(unsigned index) {
  char text[40];
  std::snprintf(text, sizeof text, "4a48616c-766f-7261-%04x-000000000000", index);
  return text;
}

const std::string kDeviceInfo = vendor(1), kStatus = vendor(2), kCommands = vendor(3), kClaim = vendor(0x000A);

std::string base64(const Bytes& b) {
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes unbase64(const std::string& text) {
  Bytes out(3 * (text.size() / 4));
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || text.size() % 4) throw std::runtime_error("proof is not base64");
  std::size_t len = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;  // EVP counts the padding
  out.resize(len);
  return out;
}

std::uint32_t le32(const Bytes& v, std::size_t at) {
  return v[at] | std::uint32_t(v[at + 1]) << 8 | std::uint32_t(v[at + 2]) << 16 | std::uint32_t(v[at + 3]) << 24;
}

json device_info(const Bytes& value) {
  std::size_t end = 0;
  while (end < value.size() && value[end] != 0) ++end;
  return json::parse(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(end));
}

class Client {
 public:
  Client(std::uint32_t serial, int pair_ms, int command_ms, std::string host, int port, std::string token,
         std::string challenge, std::string timezone)
      : serial_(serial), pair_ms_(pair_ms), command_ms_(command_ms), host_(std::move(host)), token_(std::move(token)),
        challenge_(from_hex(challenge)), timezone_(std::move(timezone)) {
    curl_ = curl_easy_init();
    if (curl_ == nullptr) throw std::runtime_error("curl");
    connect_to_ = curl_slist_append(nullptr, (host_ + ":443:127.0.0.1:" + std::to_string(port)).c_str());
    headers_ = curl_slist_append(nullptr, ("Authorization: Bearer " + token_).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, connect_to_);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    if (const char* ca = std::getenv("SSL_CERT_FILE")) curl_easy_setopt(curl_, CURLOPT_CAINFO, ca);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t, std::size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, n);
      return n;
    });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~Client() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(connect_to_);
    curl_slist_free_all(headers_);
  }

  json pair() {
    auto [device, chars] = open(pair_ms_);
    json info;
    std::string claim_token;
    try {
      bluez_.write_value(chars.at(kClaim), challenge_);
      claim_token = to_hex(bluez_.read_value(chars.at(kClaim)));
      info = device_info(bluez_.read_value(chars.at(kDeviceInfo)));
      post("Lm9TxQ4c05032031", {{"deviceId", info["device_id"]}, {"serial", info["serial"]}, {"claimToken", claim_token},
                                {"devEui", info["dev_eui"]}, {"timezone", timezone_}});
      const Bytes nonce = bluez_.read_value(chars.at(kSecurityControl));
      char serial_hex[9];
      std::snprintf(serial_hex, sizeof serial_hex, "%08X", serial_);
      const json answer = post("authorizeQelBle", {{"nonce", base64(nonce)}, {"serial", serial_hex}});
      Bytes proof{'P'};
      const Bytes raw = unbase64(answer.at("proof").get<std::string>());
      proof.insert(proof.end(), raw.begin(), raw.end());
      bluez_.write_value(chars.at(kSecurityControl), proof);
      record_bond(claim_token);
    } catch (...) {
      bluez_.disconnect_if_connected(device);
      throw;
    }
    bluez_.disconnect_if_connected(device);
    return {{"success", true}, {"identity", info}, {"claimToken", claim_token}, {"claimed", true}};
  }

  json command() {
    (void)bonds();
    auto [device, chars] = open(command_ms_);
    Bytes status;
    try {
      bluez_.write_value(chars.at(kSecurityControl), {'S'});
      device_info(bluez_.read_value(chars.at(kDeviceInfo)));
      const std::string& frames = chars.at(kCommands);
      bluez_.start_notify(frames);
      std::uint32_t token = 0;
      while (token == 0 || token >= 0xFFFFFFFEu)
        if (::getrandom(&token, sizeof token, 0) != sizeof token) token = 0;
      bluez_.clear_notifications();
      bluez_.write_value(frames, {0x00, 2, 0, 0, 0, std::uint8_t(token), std::uint8_t(token >> 8),
                                  std::uint8_t(token >> 16), std::uint8_t(token >> 24)});
      const Bytes result = bluez_.wait_notification(
          frames, [token](const Bytes& v) { return v.size() >= 8 && v[0] == 1 && le32(v, 1) == token; });
      if (result[7] != 0) throw std::runtime_error("command refused: " + std::to_string(result[7]));
      status = bluez_.read_value(chars.at(kStatus));
      bluez_.stop_notify_no_reply(frames);
    } catch (...) {
      bluez_.disconnect_if_connected(device);
      throw;
    }
    bluez_.disconnect_if_connected(device);
    if (status.size() < 21) throw std::runtime_error("short status");
    json channels = json::array();
    for (int i = 0; i < 4; ++i)
      channels.push_back({{"state", status[1 + i]},
                          {"fault", status[5 + i]},
                          {"levelPct", status[9 + i]},
                          {"currentMa", status[13 + 2 * i] | status[14 + 2 * i] << 8}});
    return {{"serialNumber", serial_}, {"deviceFault", status[0]}, {"channels", channels}};
  }

 private:
  // Scan, lookup, Connect, the characteristics of the controller.
  std::pair<std::string, std::map<std::string, std::string>> open(int window_ms) {
    // The device heard with the serial (GetManagedObjects after the window), looked up again by its
    // address (GetManagedObjects), as the program resolves it.
    const std::string device = bluez_.lookup_device(address_of(bluez_.scan_for_serial(serial_, Millis(window_ms))));
    bluez_.connect_resolved(device);
    return {device, bluez_.characteristics(device)};
  }

  // The recorded bonds (empty without BARE_STATE_DIR or a file).
  json bonds() const {
    if (state_dir_.empty()) return json::object();
    std::ifstream in(state_dir_ + "/bonds.json");
    std::stringstream text;
    text << in.rdbuf();
    json doc = json::parse(text.str(), nullptr, false);
    return doc.is_object() ? doc : json::object();
  }

  // Records the bond of the controller: the whole file written anew and put in place durably.
  void record_bond(const std::string& token) {
    if (state_dir_.empty()) return;
    json all = bonds();
    char serial_hex[9];
    std::snprintf(serial_hex, sizeof serial_hex, "%08X", serial_);
    all[serial_hex] = {{"token", token}};
    const std::string bytes = all.dump(), tmp = state_dir_ + "/.bonds.tmp", target = state_dir_ + "/bonds.json";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write the bond");
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(tmp.c_str(), target.c_str()) != 0) throw std::runtime_error("cannot write the bond");
    const int dir = ::open(state_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }

  json post(const std::string& function, const json& data) {
    const std::string url = "https://" + host_ + "/" + function;
    const std::string payload = json{{"data", data}}.dump();
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    if (const CURLcode rc = curl_easy_perform(curl_); rc != CURLE_OK)
      throw std::runtime_error(function + ": " + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    json doc = json::parse(body_, nullptr, false);
    if (status != 200 || !doc.is_object() || !doc.contains("result"))
      throw std::runtime_error(function + " answered " + std::to_string(status) + ": " + body_.substr(0, 200));
    return doc["result"];
  }

  Bluez bluez_;
  std::uint32_t serial_;
  int pair_ms_, command_ms_;
  std::string host_, token_;
  Bytes challenge_;
  std::string timezone_;
  CURL* curl_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::string state_dir_ = std::getenv("BARE_STATE_DIR") != nullptr ? std::getenv("BARE_STATE_DIR") : "";
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: bare_controller SERIAL_HEX PAIR_WINDOW_MS COMMAND_WINDOW_MS HOST PORT TOKEN "
                         "CHALLENGE_HEX TIMEZONE\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    Client client(static_cast<std::uint32_t>(std::stoul(argv[1], nullptr, 16)), std::stoi(argv[2]), std::stoi(argv[3]),
                  argv[4], std::stoi(argv[5]), argv[6], argv[7], argv[8]);
    std::string line;
    while (std::getline(std::cin, line)) {
      json answer;
      try {
        answer = {{"ok", true}, {"value", line == "pair" ? client.pair() : client.command()}};
      } catch (const std::exception& e) {  // the benchmark reports it and stops
        answer = {{"ok", false}, {"value", e.what()}};
      }
      std::fputs((answer.dump() + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
  }
  curl_global_cleanup();
  return 0;
}
