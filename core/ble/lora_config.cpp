#include "core/ble/lora_config.hpp"

#include <algorithm>
#include <cctype>

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "base/text.hpp"
#include "core/async/timeout.hpp"
#include "core/ble/connection.hpp"
#include "core/ble/live_reading.hpp"
#include "core/ble/log.hpp"
#include "core/ble/timing.hpp"
#include "proto/device/identity.hpp"

namespace halvora::core::ble {

const platform::ble::Uuid kSensorControl = *platform::ble::Uuid::parse("05ec0245-c62c-4bfd-af1d-ee8106832f3b");

namespace {

constexpr std::uint8_t kL = 0x4C;

CoreError ble_text(std::string text) { return CoreError(CoreError::Ble{std::move(text)}); }
CoreError invalid_packet(std::string text) { return CoreError(CoreError::InvalidPacket{std::move(text)}); }

struct NetworkName {
  LoraNetwork code;
  const char* name;
};
constexpr NetworkName kNetworks[] = {{LoraNetwork::Disabled, "DISABLED"},   {LoraNetwork::Halvora, "HALVORA"},
                                     {LoraNetwork::Helium, "HELIUM"},       {LoraNetwork::Ttn, "TTN"},
                                     {LoraNetwork::Chirpstack, "CHIRPSTACK"}, {LoraNetwork::Other, "OTHER"}};

}  // namespace

bool AppKey::blank() const {
  auto b = bytes();
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

SecretString AppKey::hex_lower() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  char text[32];
  auto b = bytes();
  for (std::size_t i = 0; i < 16; ++i) {
    text[2 * i] = kDigits[b[i] >> 4];
    text[2 * i + 1] = kDigits[b[i] & 0x0F];
  }
  SecretString out{std::string_view(text, sizeof text)};
  secure_wipe(text, sizeof text);
  return out;
}

std::optional<AppKey> generate_app_key() {
  AppKey key;
  if (RAND_bytes(key.data(), 16) != 1) return std::nullopt;
  return key;
}

std::optional<LoraNetwork> lora_network_from_name(std::string_view name) {
  std::string upper = trim_ascii_space(name);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& n : kNetworks)
    if (upper == n.name) return n.code;
  return std::nullopt;
}

const char* lora_network_name(LoraNetwork n) {
  for (const auto& e : kNetworks)
    if (e.code == n) return e.name;
  return "UNKNOWN";
}

std::optional<CalibrationKind> calibration_kind_from_text(std::string_view text) {
  if (text == "dry_air") return CalibrationKind::DryAir;
  if (text == "distilled_water") return CalibrationKind::DistilledWater;
  if (text == "ec") return CalibrationKind::Ec;
  return std::nullopt;
}

const char* calibration_kind_text(CalibrationKind k) {
  switch (k) {
    case CalibrationKind::DryAir: return "dry_air";
    case CalibrationKind::DistilledWater: return "distilled_water";
    case CalibrationKind::Ec: return "ec";
  }
  return "";
}

std::uint8_t calibration_letter(CalibrationKind k) {
  switch (k) {
    case CalibrationKind::DryAir: return 'A';
    case CalibrationKind::DistilledWater: return 'D';
    case CalibrationKind::Ec: return 'E';
  }
  return 0;
}

const char* calibration_reference_name(CalibrationKind k) {
  switch (k) {
    case CalibrationKind::DryAir: return "220 \u03a9 calibration block";
    case CalibrationKind::DistilledWater: return "distilled water";
    case CalibrationKind::Ec: return "EC calibration solution";
  }
  return "";
}

std::vector<std::uint8_t> lora_profile_command(std::uint8_t network, const Eui& join_eui, const AppKey& key) {
  std::vector<std::uint8_t> out{kL, '+', network};
  out.insert(out.end(), join_eui.begin(), join_eui.end());
  auto k = key.bytes();
  out.insert(out.end(), k.begin(), k.end());
  return out;
}

std::vector<std::uint8_t> lora_subband_command(std::uint8_t subband) { return {kL, 'B', subband}; }
std::vector<std::uint8_t> lora_network_command(std::uint8_t network) { return {kL, 'C', network}; }

std::vector<std::uint8_t> lora_app_eui_command(const Eui& app_eui) {
  std::vector<std::uint8_t> out{kL, 'E'};
  out.insert(out.end(), app_eui.begin(), app_eui.end());
  return out;
}

std::vector<std::uint8_t> lora_app_key_command(const AppKey& key) {
  std::vector<std::uint8_t> out{kL, 'K'};
  auto k = key.bytes();
  out.insert(out.end(), k.begin(), k.end());
  return out;
}

std::vector<std::uint8_t> uplink_interval_command(std::uint8_t minutes) { return {'V', minutes}; }
std::vector<std::uint8_t> restart_command() { return {'Z'}; }
std::vector<std::uint8_t> identity_read_command() { return {kL, 'I'}; }

std::vector<std::uint8_t> calibration_command(CalibrationKind k) { return {calibration_letter(k), 0, 0, 0, 0, 0}; }

async::Task<CoreStatus> write_sensor_control(PeripheralHandle peripheral, std::vector<std::uint8_t> bytes) {
  return write_characteristic(std::move(peripheral), std::move(bytes), kSensorService, kSensorControl);
}


async::Task<CoreStatus> write_lora_profile(PeripheralHandle peripheral, std::uint8_t network, const Eui& join_eui,
                                           const AppKey& key) {
  ble_log(kLoraConfigTarget)->info("add/activate LoRa network profile{}", field("network", network));
  co_return co_await write_sensor_control(std::move(peripheral), lora_profile_command(network, join_eui, key));
}

async::Task<CoreStatus> write_lora_subband(PeripheralHandle peripheral, std::uint8_t subband) {
  ble_log(kLoraConfigTarget)->info("set LoRa sub-band (device will reboot to rejoin){}", field("subband", subband));
  co_return co_await write_sensor_control(std::move(peripheral), lora_subband_command(subband));
}

async::Task<CoreStatus> write_lora_network(PeripheralHandle peripheral, std::uint8_t network) {
  ble_log(kLoraConfigTarget)->debug("set LoRa network{}", field("network", network));
  co_return co_await write_sensor_control(std::move(peripheral), lora_network_command(network));
}

async::Task<CoreStatus> write_lora_app_eui(PeripheralHandle peripheral, const Eui& app_eui) {
  ble_log(kLoraConfigTarget)->debug("set LoRa AppEUI");
  co_return co_await write_sensor_control(std::move(peripheral), lora_app_eui_command(app_eui));
}

async::Task<CoreStatus> write_lora_app_key(PeripheralHandle peripheral, const AppKey& key) {
  ble_log(kLoraConfigTarget)->debug("set LoRa AppKey");
  co_return co_await write_sensor_control(std::move(peripheral), lora_app_key_command(key));
}

namespace {
// Outside the coroutine: GCC 12 cannot keep std::array values in a coroutine frame.
Result<Eui, CoreError> eui_of(const std::vector<std::uint8_t>& reply) {
  Eui out{};
  std::copy(reply.begin() + 2, reply.begin() + 10, out.begin());
  return out;
}
}  // namespace

async::Task<Result<Eui, CoreError>> read_factory_dev_eui(PeripheralHandle peripheral) {
  auto log = ble_log(kLoraConfigTarget);
  std::optional<platform::ble::Characteristic> control;
  for (const auto& c : peripheral->characteristics())
    if (c.uuid == kSensorControl && c.service == kSensorService) control = c;
  if (!control) co_return fail(ble_text("live-environment control characteristic not found"));

  // The stream exists before notifications are switched on, so a quick reply is not lost.
  auto sub = co_await async::with_timeout(peripheral->subscribe(*control), scaled(kGattTimeout));
  if (!sub) co_return fail(ble_text("notification stream failed: subscribe timed out"));
  if (!*sub) co_return fail(ble_text("subscribe to control failed: " + sub->error().text()));
  auto stream = std::move(sub->value());

  log->debug("subscribed to live control; settling before identity read");
  co_await async::sleep_for(scaled(kIdentitySettle));
  if (auto e = co_await write_sensor_control(peripheral, identity_read_command())) co_return fail(std::move(*e));
  log->debug("wrote 'L','I' identity read; awaiting notification");

  const auto deadline = std::chrono::steady_clock::now() + scaled(kIdentityReplyDeadline);
  const std::string uuid = kSensorControl.text();
  std::optional<std::vector<std::uint8_t>> eui;  // the accepted reply
  std::optional<CoreError> failure;
  while (!eui && !failure) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      failure = ble_text("timed out waiting for DevEUI reply");
      break;
    }
    auto next = co_await async::with_timeout(stream->next(), left);
    if (!next) {
      failure = ble_text("timed out waiting for DevEUI reply");
    } else if (!*next) {
      failure = ble_text("notification stream ended before DevEUI reply");
    } else {
      const auto& v = **next;
      log->debug("control notification received{}{}{}", field("uuid", uuid), field("len", static_cast<long long>(v.size())),
                 field("bytes", core::hex_lower(v)));
      if (v.size() >= 10 && v[0] == kL && v[1] == 'I') eui = v;
    }
  }
  stream.reset();  // unsubscribes; its outcome does not matter
  if (failure) co_return fail(std::move(*failure));
  log->info("read factory DevEUI{}", field("dev_eui", core::hex_lower(std::span(*eui).subspan(2, 8))));
  co_return eui_of(*eui);
}

CoreStatus check_calibration_ack(std::span<const std::uint8_t> value) {
  if (value.empty()) return invalid_packet("calibration response was empty");
  if (value.size() != 1)
    return invalid_packet("calibration response must contain exactly one byte, received " +
                          std::to_string(value.size()));
  if (value[0] != 'G') {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", value[0]);
    return ble_text(std::string("calibration failed: expected ACK 'G', received 0x") + hex);
  }
  return std::nullopt;
}

async::Task<CoreStatus> calibrate_sensor(PeripheralHandle peripheral, CalibrationKind kind) {
  auto log = ble_log(kConnectionTarget);
  log->debug("starting physical calibration{}", field("kind", calibration_kind_text(kind)));
  if (auto e = co_await write_sensor_control(peripheral, calibration_command(kind))) co_return e;
  // The sensor measures its reference meanwhile; nothing else goes over the link.
  co_await async::sleep_for(scaled(kCalibrationWait));
  auto value = co_await read_characteristic(peripheral, kSensorService, kSensorLive);
  if (!value) co_return std::move(value).error();
  if (auto e = check_calibration_ack(*value)) co_return e;
  log->info("physical calibration completed{}", field("kind", calibration_kind_text(kind)));
  co_return std::nullopt;
}

}  // namespace halvora::core::ble
