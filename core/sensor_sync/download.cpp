/*
 * Downloads the measurement log a sensor keeps, over Bluetooth LE, and turns each logged point
 * into a SensorReading with a wall-clock time and raw values. The download coroutine first reads
 * the live values for two offsets, then writes the start command, reads a description of the log
 * and polls the same characteristic for points until the declared number has arrived, an end
 * marker shows up or progress stalls. The decoders are plain functions over byte spans that return
 * an error for short input. Points carry no time of their own, so their order of arrival decides
 * their timestamps.
 */
#include "core/sensor_sync/download.hpp"

#include <spdlog/spdlog.h>

#include "core/async/timeout.hpp"
#include "core/ble/connection.hpp"
#include "core/ble/live_reading.hpp"
#include "core/ble/log.hpp"
#include "core/ble/timing.hpp"
#include "proto/cursor.hpp"

namespace halvora::core::sensor_sync {

// Commands are written to the control characteristic; the description and all point frames are
// read from the data characteristic, so what a read means depends on how far the exchange has
// come.
const platform::ble::Uuid kHistoryService = *platform::ble::Uuid::parse("7422726d-8489-445a-a118-6e3a319592cf");
const platform::ble::Uuid kHistoryControl = *platform::ble::Uuid::parse("3fb731fc-58da-4793-b5bd-d9140ae59d27");
const platform::ble::Uuid kHistoryData = *platform::ble::Uuid::parse("cd5ce90d-c3ab-4445-8599-948f654da63c");

namespace {

constexpr const char* kSyncTarget = "halvora_core::ble::sync";

// The decoders' texts carry the prefix once more than the error adds, as the sensor tools read them.
CoreError invalid_packet(std::string text) { return CoreError(CoreError::InvalidPacket{"invalid packet: " + std::move(text)}); }

// Pauses pass through the same scaling as the stall limit below, so the two keep their proportion
// when the timing is scaled.
async::Task<void> wait(std::chrono::nanoseconds nominal) { co_await async::sleep_for(ble::scaled(nominal)); }

}  // namespace

Result<SyncDescription, CoreError> decode_sync_description(std::span<const std::uint8_t> b) {
  // The last field starts at byte 8 and takes four bytes, hence 12. Bytes 0 and 1 are not
  // examined, and longer input is accepted.
  if (b.size() < 12) {
    return fail(invalid_packet("sync description too short: " + std::to_string(b.size()) + " bytes (need 12)"));
  }
  return SyncDescription{proto::load_u32(b.data() + 2), proto::load_u16(b.data() + 6), proto::load_u32(b.data() + 8)};
}

Result<HistoryPoint, CoreError> decode_historical_point(std::span<const std::uint8_t> b, std::size_t offset) {
  // Tested before the addition below, which could otherwise wrap around and let a huge offset pass
  // the length check.
  if (offset > SIZE_MAX - kHistoryPointLength) return fail(invalid_packet("historical offset overflow"));
  if (offset + kHistoryPointLength > b.size()) {
    return fail(invalid_packet("historical point too short at offset " + std::to_string(offset) + ": " +
                               std::to_string(b.size()) + " bytes (need " + std::to_string(kHistoryPointLength) +
                               ")"));
  }
  // The highest byte read is p[11], so kHistoryPointLength must stay at least 12. Byte 1 is
  // skipped.
  const std::uint8_t* p = b.data() + offset;
  HistoryPoint h;
  h.frame_type = p[0];
  h.battery_level = p[2];
  h.air_temp = p[3];
  h.humidity = p[4];
  h.vpd_milli = proto::load_u16(p + 5);
  h.cal_vwc = proto::load_u16(p + 7);
  h.cal_ec = proto::load_u16(p + 9);
  h.soil_temp = p[11];
  return h;
}

SensorReading historical_point_to_reading(const HistoryPoint& p, std::int64_t serial, TimePoint anchor,
                                          std::uint16_t interval, std::uint32_t index, std::int32_t vwc_offset,
                                          std::int32_t ec_offset, const std::string& source) {
  SensorReading r;
  r.serial_number = serial;
  // Index 0 lies at the anchor and higher indexes lie further back: with an interval of 300, index
  // 2 is 600 seconds before it. The 64-bit cast keeps the product from wrapping at 32 bits, as
  // 3600 * 1,200,000 would.
  r.time = anchor - std::chrono::seconds(static_cast<std::int64_t>(interval) * index);
  r.source = source;
  r.battery_level = p.battery_level;
  r.air_temp = p.air_temp;
  r.humidity = p.humidity;
  r.vpd = p.vpd_milli / 1000.0;
  r.cal_vwc = p.cal_vwc;
  // The sensor logs no CO2 of its own; its calibrated water-content word travels as co2 as well.
  if (p.cal_vwc != 0) r.co2 = p.cal_vwc;
  r.cal_ec = p.cal_ec;
  r.soil_temp = p.soil_temp;
  const std::int32_t raw_vwc = static_cast<std::int32_t>(p.cal_vwc) + vwc_offset;
  const std::int32_t raw_ec = static_cast<std::int32_t>(p.cal_ec) + ec_offset;
  // A negative offset may exceed the calibrated value; 300 with an offset of -350 gives -50, which
  // is stored as 0.
  r.raw_vwc = raw_vwc > 0 ? raw_vwc : 0;
  r.raw_ec = raw_ec > 0 ? raw_ec : 0;
  return r;
}

// The low four bits hold the minor number and the bits above them the patch: major 4 with 0x21
// gives "4.1.2".
std::string advertised_firmware_text(const ble::DiscoveredDevice& d) {
  return std::to_string(d.firmware_major) + "." + std::to_string(d.firmware_minor_patch & 0x0F) + "." +
         std::to_string(d.firmware_minor_patch >> 4);
}

async::Task<Result<HistoryDownload, CoreError>> download_history(ble::PeripheralHandle peripheral,
                                                                 const ble::DiscoveredDevice& device,
                                                                 std::int64_t serial, std::string source,
                                                                 std::uint64_t stall_timeout_secs,
                                                                 ProgressFn progress) {
  auto log = ble::ble_log(kSyncTarget);
  const auto report = [&](std::uint32_t received, std::uint32_t total) {
    if (progress) progress(received, total);
  };
  HistoryDownload out;
  out.serial_number = serial;
  out.firmware_version = advertised_firmware_text(device);
  const bool multi_capable = device.firmware_major >= 4;

  co_await wait(kSettleWait);
  // Read before any history command, because the offsets derived from it are applied to each point
  // as it arrives.
  auto live_bytes = co_await ble::read_characteristic(peripheral, ble::kSensorService, ble::kSensorLive);
  if (!live_bytes) co_return fail(std::move(live_bytes).error());
  auto live = ble::decode_live_environment(live_bytes.value());
  if (!live) co_return fail(std::move(live).error());
  const std::int32_t vwc_off = ble::vwc_offset(*live);
  const std::int32_t ec_off = ble::ec_offset(*live);

  // A failed request is logged and the sync goes on, since the loop below tells the two frame
  // layouts apart by their first byte. A failed start command, in contrast, ends the download.
  if (multi_capable) {
    if (auto e = co_await ble::write_characteristic(peripheral, bytes_of(kMultiPointCommand, kMultiPointCount),
                                                    kHistoryService, kHistoryControl)) {
      log->warn("multi-point request failed: {}", e->message());
    } else {
      log->debug("requested multi-point sync");
    }
    co_await wait(kMultiPointWait);
  }
  if (auto e = co_await ble::write_characteristic(peripheral, bytes_of(kStartCommand), kHistoryService, kHistoryControl)) {
    co_return fail(std::move(*e));
  }
  co_await wait(kDescriptionWait);
  auto desc_bytes = co_await ble::read_characteristic(peripheral, kHistoryService, kHistoryData);
  if (!desc_bytes) co_return fail(std::move(desc_bytes).error());
  auto desc = decode_sync_description(desc_bytes.value());
  if (!desc) co_return fail(std::move(desc).error());
  log->info("sync description received{}{}{}", ble::field("point_count", desc->total_points),
            ble::field("interval", desc->interval), ble::field("up_time", desc->up_time));
  out.total_points = desc->total_points;
  out.interval = desc->interval;
  out.up_time = desc->up_time;
  report(0, desc->total_points);

  // Checked before memory is reserved for the declared count.
  if (desc->total_points > kMaxHistoryPoints) {
    co_await ble::disconnect_peripheral(peripheral);
    co_return fail(CoreError(CoreError::InvalidPacket{"historical sync declared " + std::to_string(desc->total_points) +
                                                      " points, above the " + std::to_string(kMaxHistoryPoints) +
                                                      " point safety limit"}));
  }
  // An empty log is a success with no readings, not an error.
  if (desc->total_points == 0) {
    co_await ble::disconnect_peripheral(peripheral);
    co_return out;
  }

  co_await wait(kAnchorWait);
  // Taken once for the whole download, so the spacing between readings depends on the interval and
  // not on how long the transfer takes.
  const TimePoint anchor = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  out.readings.reserve(std::min<std::uint32_t>(desc->total_points, kMaxHistoryPoints));
  std::uint32_t received = 0;
  auto last_progress = std::chrono::steady_clock::now();
  const auto stall_limit = ble::scaled(std::chrono::seconds(stall_timeout_secs));
  // Uses the count before raising it, so the first point gets index 0. Storing a point is also
  // what restarts the stall clock; empty or short frames do not.
  const auto add = [&](const HistoryPoint& p) {
    out.readings.push_back(
        historical_point_to_reading(p, serial, anchor, desc->interval, received, vwc_off, ec_off, source));
    ++received;
    last_progress = std::chrono::steady_clock::now();
  };

  for (;;) {
    if (std::chrono::steady_clock::now() - last_progress > stall_limit) {
      log->warn("sync stalled after {}s at {}/{} points", stall_timeout_secs, received, desc->total_points);
      co_await ble::disconnect_peripheral(peripheral);
      co_return fail(CoreError(CoreError::SyncStalled{stall_timeout_secs}));
    }
    auto frame = co_await ble::read_characteristic(peripheral, kHistoryService, kHistoryData);
    if (!frame) co_return fail(std::move(frame).error());
    const std::vector<std::uint8_t>& b = frame.value();
    // A first byte of 1 selects the layout with several points: length in byte 1, point count in
    // byte 3, points from byte 6.
    if (!b.empty() && b[0] == 1) {
      const std::size_t declared = b.size() >= 2 ? b[1] : 0;
      // The declared length excludes the first two bytes and is capped by what really arrived, so
      // a truncated frame is not read past its end.
      const std::size_t L = std::min(declared, b.size() >= 2 ? b.size() - 2 : std::size_t{0});
      if (L >= 4) {
        const std::size_t capacity = (L - 4) / kFrameLength;
        const std::size_t n = b[3];
        // A count of zero or one larger than the frame can hold falls back to the capacity. With L
        // = 4 + 3 * kFrameLength the capacity is 3: counts 0 and 5 both take 3, count 2 takes 2.
        const std::size_t take = (n == 0 || n > capacity) ? capacity : n;
        for (std::size_t i = 0; i < take; ++i) {
          const std::size_t at = 6 + kFrameLength * i;
          if (at + kFrameLength > L + 2) continue;
          auto point = decode_historical_point(b, at);
          if (!point) co_return fail(std::move(point).error());
          add(*point);
        }
      }
      report(received, desc->total_points);
      if (received >= kMaxHistoryPoints || received >= desc->total_points) {
        log->info("sync complete, received {} points (multi)", received);
        break;
      }
      co_await wait(kNextFrameWait);
      continue;
    }
    // Too short for a point, so the data is taken as not ready and read again; the stall limit
    // bounds these retries.
    if (b.size() < kFrameLength) {
      co_await wait(kNotReadyWait);
      continue;
    }
    auto point = decode_historical_point(b, 0);
    if (!point) co_return fail(std::move(point).error());
    // Tested before the point is added, so an end marker is never stored. With 10 declared points
    // sent singly, the eleventh full frame ends the loop and is dropped.
    if (point->frame_type == kEndOfLogType || received >= kMaxHistoryPoints || received >= desc->total_points) {
      log->info("sync complete, received {} points", received);
      break;
    }
    add(*point);
    report(received, desc->total_points);
    co_await wait(kNextFrameWait);
  }

  out.points_received = received;
  // Without a reported up time, the span from first to last point stands in: 5 points at interval
  // 300 give 1200. Zero points are handled apart because the unsigned subtraction would wrap.
  if (out.up_time == 0) out.up_time = received == 0 ? 0 : desc->interval * (received - 1);
  co_await ble::disconnect_peripheral(peripheral);
  co_return out;
}

}  // namespace halvora::core::sensor_sync
