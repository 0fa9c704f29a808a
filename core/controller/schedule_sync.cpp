/*
 * Turns a JSON array of schedule entries into the frames of one transfer, in two passes: the first
 * encodes the entry bodies for the checksum, the second encodes the commands in sending order.
 * Nothing is sent here, and the first failure discards the frames built so far.
 */
#include "core/controller/schedule_sync.hpp"

#include <nlohmann/json.hpp>

#include "proto/crc.hpp"
#include "protocol/controller_downlink.hpp"

namespace halvora::core::controller {

namespace {
CoreError invalid(std::string text) { return CoreError(CoreError::InvalidPacket{std::move(text)}); }
}  // namespace

Result<protocol::FrameList, CoreError> build_schedule_sync(std::uint16_t version, const nlohmann::json& entries) {
  if (!entries.is_array()) return fail(invalid("schedule sync encode failed: entries must be an array"));
  std::vector<std::uint8_t> bodies;
  for (const auto& entry : entries) {
    auto body = protocol::encode_schedule_sync_entry(entry);
    if (!body) return fail(invalid("schedule sync CRC failed: " + body.error()));
    bodies.insert(bodies.end(), body->begin(), body->end());
  }
  // The checksum covers the bodies joined in array order, so reordering entries changes it. An
  // empty array gives 0 and just two frames, begin and commit.
  const std::uint16_t crc = proto::crc16_xmodem(bodies);

  protocol::FrameList frames;
  // Returns the error, so nullopt means the frame was appended.
  auto add = [&](const nlohmann::json& command) -> std::optional<CoreError> {
    auto frame = protocol::encode_small_command(command);
    if (!frame) return invalid("schedule sync encode failed: " + frame.error());
    frames.push_back(std::move(frame).value());
    return std::nullopt;
  };
  const nlohmann::json begin = {{"type", "schedule_sync_begin"},
                                {"payload", {{"version", version}, {"count", entries.size()}}}};
  if (auto e = add(begin)) return fail(std::move(*e));
  // Indices start at 0: three entries are numbered 0 to 2 and make five frames.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const nlohmann::json entry = {{"type", "schedule_sync_entry"}, {"payload", {{"index", i}, {"entry", entries[i]}}}};
    if (auto e = add(entry)) return fail(std::move(*e));
  }
  const nlohmann::json commit = {{"type", "schedule_sync_commit"}, {"payload", {{"version", version}, {"crc16", crc}}}};
  if (auto e = add(commit)) return fail(std::move(*e));
  return frames;
}

}  // namespace halvora::core::controller
