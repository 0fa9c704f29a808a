// qel-frame: encodes controller commands into frames and decodes controller answers, for field
// debugging and review.
//   qel-frame encode --transport T [--token N] [--transfer-id N] 'COMMAND-JSON'
//   qel-frame decode ack|result|device-info HEX
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "proto/device/identity.hpp"
#include "proto/controller_wired_body.hpp"
#include "protocol/controller_downlink.hpp"
#include "protocol/controller_transfer.hpp"

namespace {

using namespace halvora;
using json = nlohmann::ordered_json;

// Returns 2 so that a calling script can tell a malformed command line from input that was
// understood but rejected, for which failure() returns 1. Both write to stderr, leaving stdout for
// frames or JSON alone.
int usage() {
  std::fputs(
      "usage: qel-frame encode --transport usb_rs485|ble|lora|sidewalk [--token N] [--transfer-id N] 'COMMAND-JSON'\n"
      "       qel-frame decode ack|result|device-info HEX\n",
      stderr);
  return 2;
}

int failure(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// Base 0 lets the prefix choose the radix, so "16" and "0x10" both give 16, while "010" is octal
// and gives 8. The limit is inclusive, and an empty string yields no value.
std::optional<std::uint64_t> parse_number(const std::string& s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  // A non-zero *end means text was left unparsed, as in "12x". The minus sign needs its own test
  // because strtoull accepts "-1" and wraps it to a huge unsigned value instead of failing.
  if (errno || *end || s[0] == '-' || v > max) return std::nullopt;
  return v;
}

// Separators are dropped before the prefix is looked for and the digits are paired, so "0x01:A0"
// becomes the bytes 0x01 and 0xA0. Empty input gives an empty vector, not an error, and is left to
// the decoder to judge.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string s) {
  std::string digits;
  for (char c : s)
    if (c != ' ' && c != ':' && c != '\n') digits.push_back(c);
  if (digits.rfind("0x", 0) == 0) digits = digits.substr(2);
  if (digits.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    auto v = parse_number("0x" + digits.substr(i, 2), 255);
    if (!v || !std::isxdigit(static_cast<unsigned char>(digits[i])) ||
        !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
      return std::nullopt;
    out.push_back(std::uint8_t(*v));
  }
  return out;
}

int encode(int argc, char** argv) {
  std::string transport, command_text;
  // Stays empty unless --token is given, so the encoder can tell an absent token from an explicit
  // 0.
  std::optional<std::uint32_t> token;
  std::uint8_t transfer_id = 0;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // An option that comes last without a value fails this test, and its leading dashes also keep
    // it from being taken as the command, so it ends in usage(). A repeated option overwrites the
    // earlier value.
    if ((a == "--transport" || a == "--token" || a == "--transfer-id") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--transport") {
        transport = v;
      } else if (a == "--token") {
        auto n = parse_number(v, 0xFFFFFFFFu);
        if (!n) return failure("--token must be a number from 0 to 4294967295");
        token = std::uint32_t(*n);
      } else {
        auto n = parse_number(v, 255);
        if (!n) return failure("--transfer-id must be a number from 0 to 255");
        transfer_id = std::uint8_t(*n);
      }
    } else if (command_text.empty() && a.rfind("--", 0) != 0) {
      command_text = a;
    } else {
      return usage();
    }
  }
  if (transport.empty() || command_text.empty()) return usage();
  // The text is limited to 1 << 20, or 1048576, bytes.
  auto command = parse_json_bounded(command_text, {.max_bytes = 1 << 20});
  if (!command) return failure("COMMAND-JSON: the text " + command.error().text);
  // The transport name is not checked during argument parsing; it goes to the encoder as typed.
  // Printing starts only once the whole command has been encoded, so a failure leaves no partial
  // list of frames on stdout.
  auto frames = protocol::encode_downlink_command(*command, transport, transfer_id, token);
  if (!frames) return failure(frames.error());
  for (const auto& f : *frames) std::printf("%s\n", core::hex_lower(f).c_str());
  return 0;
}

// The hex is parsed before the kind is looked at, so bad hex with an unknown kind reports the hex
// error and returns 1, not 2. Keys print in the order they are assigned, because json is the
// ordered variant here.
int decode(const std::string& what, const std::string& hex_text) {
  auto bytes = parse_hex(hex_text);
  if (!bytes) return failure("HEX must be an even number of hexadecimal digits");
  json out;
  if (what == "ack") {
    auto ack = protocol::decode_transfer_ack(*bytes);
    if (!ack) return failure(ack.error().message());
    out["transferId"] = ack->transfer_id;
    out["status"] = protocol::ack_status_name(ack->status);
    out["detail"] = ack->detail;
    out["version"] = ack->version;
  } else if (what == "result") {
    auto r = protocol::decode_command_result(*bytes);
    if (!r) return failure(r.error().message());
    out["version"] = r->version;
    out["token"] = r->token;
    out["opcode"] = r->opcode;
    out["channel"] = r->channel;
    out["resultCode"] = r->result_code;
    auto name = protocol::command_result_code_name(r->result_code);
    // A result code without a known name prints as null; the number stays readable in resultCode.
    out["result"] = name ? json(std::string(*name)) : json(nullptr);
  } else if (what == "device-info") {
    auto info = proto::decode_wired_device_info(*bytes);
    if (!info) return failure(info.error().message());
    out["recordVersion"] = info->record_version;
    // Only the value 1 prints as true; any other value prints as false.
    out["provisioned"] = info->provisioned == 1;
    out["state"] = info->state;
    out["hwRev"] = info->hw_rev;
    out["serial"] = core::serial_hex(info->serial);
    out["devEui"] = core::hex_lower(info->dev_eui);
    out["fwVersion"] = info->fw_version;
    out["mode"] = proto::controller_mode_name(info->mode);
    out["rs485Role"] = proto::rs485_role_name(info->rs485_role);
    out["rs485Baud"] = info->rs485_baud;
  } else {
    return usage();
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  if (mode == "encode") return encode(argc, argv);
  // The exact count means hex containing spaces must be quoted into one argument. encode() takes a
  // variable number of options and checks its own arguments.
  if (mode == "decode" && argc == 4) return decode(argv[2], argv[3]);
  return usage();
}
