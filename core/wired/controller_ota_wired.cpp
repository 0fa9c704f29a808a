// The wired firmware update flow.
#include "core/wired/controller_ota_wired.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>

#include "base/log.hpp"
#include "proto/crc.hpp"

namespace halvora::core::wired {

namespace {

using Clock = std::chrono::steady_clock;

// A control acknowledgement repeats the operation it answers, and these values tell a BEGIN answer
// from an END answer.
constexpr std::uint8_t kOpBegin = 1;
constexpr std::uint8_t kOpEnd = 2;
// Shared by control and data acknowledgements; it is also the first entry in the names of
// ota_result_name.
constexpr std::uint8_t kOk = 0;

std::shared_ptr<spdlog::logger> ota_log() { return log::target(kOtaWiredTarget); }

// Closes the flow's own session on every path out.
struct LinkCloser {
  // Held by reference, so the closer must be declared after the link: locals are destroyed in
  // reverse order, and the link has to exist when it is closed.
  WiredLink& link;
  ~LinkCloser() { close_wired_link(link); }
};

std::string hex8(std::uint32_t v) {
  // Eight hex digits and the terminating zero fit with room to spare.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// The first byte is the lowest: 01 02 03 04 reads as 0x04030201. Four bytes are read without a
// check, so the caller must test the size first.
std::uint32_t tag_of(const std::vector<std::uint8_t>& image) {
  return std::uint32_t(image[0]) | std::uint32_t(image[1]) << 8 | std::uint32_t(image[2]) << 16 |
         std::uint32_t(image[3]) << 24;
}

}  // namespace

std::string_view wired_ota_outcome_name(WiredOtaOutcome outcome) {
  return outcome == WiredOtaOutcome::Staged ? "staged" : "unverified";
}

std::string_view ota_result_name(std::uint8_t code) {
  // The position in the list is the code, so the order must not change. Codes from 10 up give
  // "Unknown" instead of reading past the end.
  static constexpr std::array<std::string_view, 10> kNames = {
      "Ok", "ErrState", "ErrSize", "ErrBank", "ErrOffset", "ErrCrc", "ErrIncomplete", "ErrArg", "ErrFlash", "ErrSignature"};
  return code < kNames.size() ? kNames[code] : std::string_view("Unknown");
}

// A data acknowledgement is described by the bytes received so far, a control one by the operation
// it answers.
std::string ota_ack_text(const proto::OtaAck& ack) {
  if (ack.data)
    return "Data { result: " + std::string(ota_result_name(ack.status)) +
           ", bytes_received: " + std::to_string(ack.bytes_received) + " }";
  return "Control { operation: " + std::to_string(ack.operation) + ", result: " +
         std::string(ota_result_name(ack.status)) + " }";
}

void OtaProgressEmitter::operator()(std::uint64_t sent, std::uint64_t total) {
  // Avoids a division by zero for an empty total.
  const std::uint64_t d = total == 0 ? 1 : total;
  // Integer division rounds down, so 999 of 1000 is 99 percent and 100 appears only when
  // everything is sent.
  const std::uint64_t percent = sent * 100 / d;
  // Events are thinned to one per kOtaProgressStep percent, but the last one goes out however
  // small its step.
  if (sent != total && percent < last_ + kOtaProgressStep) return;
  last_ = percent;
  if (!emit_) return;
  nlohmann::ordered_json payload;
  payload["serialNumber"] = serial_;
  payload["sent"] = sent;
  payload["total"] = total;
  payload["percent"] = percent;
  payload["transport"] = "usb_rs485";
  try {
    emit_("qel-ota-progress", payload);
  } catch (...) {
    // A progress event that cannot be delivered does not stop the transfer.
  }
}

std::optional<CoreError> check_wired_ota_image(const WiredOtaRequest& r) {
  // The size test must stay on the left, because tag_of reads four bytes.
  if (r.image.size() < 4 || tag_of(r.image) != kGblTag) return config_error("image is not a GBL (bad magic)");
  if (r.image.size() > kOtaBankSize) {
    // The read stopped one byte past the bank: the file's own length is the truthful figure.
    const std::uint64_t length = std::max<std::uint64_t>(r.image.size(), r.image_file_bytes);
    return config_error("image " + std::to_string(length) + " bytes exceeds the " + std::to_string(kOtaBankSize) +
                        " byte OTA bank");
  }
  if (r.signature.size() != kOtaSignatureLength) {
    // A signature that is too long may have been read only in part, so the larger of the two
    // lengths is reported; a short one is reported as it was read.
    const std::uint64_t length = r.signature.size() > kOtaSignatureLength
                                     ? std::max<std::uint64_t>(r.signature.size(), r.signature_file_bytes)
                                     : r.signature.size();
    return config_error("detached signature must be " + std::to_string(kOtaSignatureLength) + " bytes (got " +
                        std::to_string(length) + ")");
  }
  // Zero has to be refused here, since the DATA loop would never advance with empty chunks.
  if (r.chunk_size == 0 || r.chunk_size > kOtaMaxChunk)
    return config_error("USB-RS485 OTA chunk size must be 1..=" + std::to_string(kOtaMaxChunk) + " (got " +
                        std::to_string(r.chunk_size) + ")");
  return std::nullopt;
}

ProbeVerdict probe_until_verdict(const std::function<bool()>& probe, const std::function<Clock::time_point()>& now,
                                 const std::function<void(std::chrono::nanoseconds)>& pause,
                                 std::chrono::nanoseconds budget, std::chrono::nanoseconds pause_between) {
  // The clock, the pause and the probe are all passed in, so this function decides purely from
  // their answers. The deadline is tested between probes only: one begun just before it still runs
  // to its end, and the whole may outlast the budget.
  const auto deadline = now() + budget;
  int failures_in_a_row = 0;
  bool answered = false;
  while (now() < deadline) {
    if (probe()) {
      // One answer clears the run of failures, so scattered losses on a noisy line do not add up
      // to a restart; only an unbroken run does.
      failures_in_a_row = 0;
      answered = true;
    } else if (++failures_in_a_row == kOtaProbeFailuresForRestart) {
      return ProbeVerdict::Restarted;
    }
    pause(pause_between);
  }
  // NeverRestarted needs the last probe to have succeeded. A device that answered and then missed
  // the final probe is left undecided, as is one that was never probed because the budget was
  // zero.
  return answered && failures_in_a_row == 0 ? ProbeVerdict::NeverRestarted
                                            : ProbeVerdict::NeitherRestartedNorAnswering;
}

WiredResult<WiredOtaOutcome> probe_reboot_after_end(WiredLink& link, CoreError end_error) {
  // Replaces the timeout that was set for END, so that a silent device costs each probe only the
  // probe timeout.
  if (auto ok = set_wired_timeout(link, scaled(kOtaProbeTimeout)); !ok) return fail(std::move(ok).error());
  auto verdict = probe_until_verdict(
      [&link] { return wired_exchange(link, proto::wired_opcode::kProbe, {}).ok(); }, [] { return Clock::now(); },
      [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }, scaled(kOtaProbeBudget),
      scaled(kOtaProbePause));
  switch (verdict) {
    case ProbeVerdict::Restarted:
      ota_log()->info(
          "device stopped answering \xE2\x80\x94 END was accepted and it restarted. The ack was lost to the reboot. "
          "The wired link key is cleared by the restart, so re-bind with `usbkey` before the next session, and "
          "confirm the running version: the bootloader refuses an image older than the one installed.");
      // Silence after a lost acknowledgement is also what a pulled cable or a hung controller shows:
      // the image may or may not be staged.
      ota_log()->warn("USB-RS485 OTA END ack lost and the device went silent; outcome unverified");
      // Returned as an outcome and not as an error, which lets the caller tell "may be staged"
      // from a failed update.
      return WiredOtaOutcome::Unverified;
    case ProbeVerdict::NeverRestarted:
      // A device that kept answering did not reboot, and a reboot is what an accepted END leads
      // to; the original error is added to the text.
      return fail(invalid_packet(
          "OTA END failed and the device never restarted, so nothing was staged. If this is the first exchange of "
          "the session the link key is the usual cause \xE2\x80\x94 bind it with `usbkey <32-hex>` on the Qel CLI. (" +
          end_error.message() + ")"));
    case ProbeVerdict::NeitherRestartedNorAnswering:
      break;
  }
  return fail(invalid_packet("OTA END ack lost and the device neither restarted cleanly nor kept answering within " +
                             std::to_string(kOtaProbeBudget.count()) +
                             "s. Check the running version before re-flashing rather than assuming this failed. (" +
                             end_error.message() + ")"));
}

WiredResult<WiredOtaOutcome> run_wired_ota(WiredOtaRequest& request) {
  const WiredTarget target{request.port_name, request.device_id, request.serial, request.baud_rate};
  // 1. A fresh session of our own: a cached one for this very target is closed first, and ours is
  //    never cached, so the next command after the update opens a new one.
  if (request.close_cached_session) request.close_cached_session(target);
  auto opened = open_wired_session(target);
  // Returning here is fine without the closer, as no session was opened.
  if (!opened) return fail(std::move(opened).error());
  WiredLink link = std::move(*opened);
  // From here on each return, including all those inside deliver_wired_ota, closes the session.
  LinkCloser closer{link};
  return deliver_wired_ota(link, request);
}

WiredResult<WiredOtaOutcome> deliver_wired_ota(WiredLink& link, const WiredOtaRequest& request) {
  // 2. The image.
  if (auto refused = check_wired_ota_image(request)) return fail(std::move(*refused));
  const auto& image = request.image;
  // The narrowing relies on the check above, which held the size to the bank size.
  const auto total = std::uint32_t(image.size());

  // 3. BEGIN: the controller erases its bank before it answers.
  std::array<std::uint8_t, 70> control{};
  // On success the encoder gives the number of bytes it wrote, and only that part of the buffer is
  // sent.
  auto begin = proto::encode_ota_control(proto::OtaBegin{kOtaTargetBootloader, request.image_id, total}, control);
  if (!begin) return fail(invalid_packet("encode OTA BEGIN: " + begin.error().message()));
  // Each phase sets its own timeout before its first exchange. Without this one the bank erase
  // would be measured against whatever the link had before.
  if (auto ok = set_wired_timeout(link, scaled(kOtaBeginTimeout)); !ok) return fail(std::move(ok).error());
  ota_log()->info(log::with_fields("USB-RS485 OTA BEGIN; waiting for bank erase",
                                   {{"image_bytes", std::to_string(total)},
                                    {"image_id", std::to_string(request.image_id)}}));
  auto begin_reply = wired_exchange(link, proto::wired_opcode::kOtaControl, std::span(control.data(), *begin));
  if (!begin_reply) return fail(std::move(begin_reply).error());
  auto begin_ack = proto::decode_ota_ack(*begin_reply);
  if (!begin_ack) return fail(invalid_packet("OTA BEGIN ack: " + begin_ack.error().message()));
  // Three things must hold: a control acknowledgement, for BEGIN, with status Ok. A data
  // acknowledgement arriving here is refused even if its status is Ok.
  if (begin_ack->data || begin_ack->operation != kOpBegin || begin_ack->status != kOk)
    return fail(invalid_packet("OTA BEGIN rejected: " + ota_ack_text(*begin_ack)));
  ota_log()->info("USB-RS485 OTA bank erased \xE2\x80\x94 streaming image");

  // 4. DATA, each chunk acknowledged before the next.
  if (auto ok = set_wired_timeout(link, scaled(kOtaDataTimeout)); !ok) return fail(std::move(ok).error());
  // Made once outside the loop, because it remembers the last percentage reported.
  OtaProgressEmitter emit_ota_progress(request.serial, request.emit);
  // One buffer serves all chunks, with four bytes beyond the largest chunk for the 32-bit offset
  // sent with it.
  std::vector<std::uint8_t> body(std::size_t(request.chunk_size) + 4);
  std::uint32_t offset = 0;
  while (offset < total) {
    // The last chunk may be short: 1,000 bytes in chunks of 256 go out as three full ones and one
    // of 232.
    const std::uint32_t n = std::min(request.chunk_size, total - offset);
    auto encoded = proto::encode_ota_data(offset, std::span(image.data() + offset, n), body);
    if (!encoded)
      return fail(invalid_packet("encode OTA data @" + std::to_string(offset) + ": " + encoded.error().message()));
    std::optional<WiredResult<std::vector<std::uint8_t>>> reply;
    for (int attempt = 1; attempt <= kOtaDataAttempts; ++attempt) {
      // A retry sends the same encoded bytes with the same offset. Only a missing reply is
      // retried; a reply that rejects the chunk ends the update below.
      reply.emplace(wired_exchange(link, proto::wired_opcode::kOtaData, std::span(body.data(), *encoded)));
      if (reply->ok()) break;
      // Returning on the last attempt means that the loop is left only with a good reply, which
      // the code after it depends on.
      if (attempt == kOtaDataAttempts)
        return fail(invalid_packet(
            "OTA data chunk @" + std::to_string(offset) + " failed after " + std::to_string(kOtaDataAttempts) +
            " attempts. The device stopped answering mid-transfer; if it is on a shared RS-485 bus check for a "
            "competing master. (" +
            reply->error().message() + ")"));
      ota_log()->warn(log::with_fields("OTA data chunk had no reply \xE2\x80\x94 retrying",
                                       {{"offset", std::to_string(offset)}, {"attempt", std::to_string(attempt)}}));
      std::this_thread::sleep_for(scaled(kOtaDataRetryPause));
    }
    auto ack = proto::decode_ota_ack(**reply);
    if (!ack)
      return fail(invalid_packet("OTA data ack @" + std::to_string(offset) + ": " + ack.error().message()));
    if (!ack->data || ack->status != kOk)
      return fail(invalid_packet("OTA data chunk @" + std::to_string(offset) + " rejected: " + ota_ack_text(*ack)));
    // The device reports a running total, not the chunk's size: after 256 bytes at offset 512 it
    // must say 768. Any other figure would make the next chunk land in the wrong place.
    if (ack->bytes_received != offset + n)
      return fail(invalid_packet("OTA flow out of sync: device has " + std::to_string(ack->bytes_received) +
                                 ", sender has " + std::to_string(offset + n)));
    offset = ack->bytes_received;
    emit_ota_progress(offset, total);
  }

  // 5, 6. END with the CRC and the signature: the controller verifies the image before it answers.
  proto::OtaEnd end_body;
  // Taken over the whole image, not over the last chunk.
  end_body.crc32 = proto::crc32_ieee(image);
  // Copies as many bytes as the signature holds, a number that check_wired_ota_image has fixed at
  // kOtaSignatureLength.
  std::copy(request.signature.begin(), request.signature.end(), end_body.signature.begin());
  auto end = proto::encode_ota_control(end_body, control);
  if (!end) return fail(invalid_packet("encode OTA END: " + end.error().message()));
  if (auto ok = set_wired_timeout(link, scaled(kOtaEndTimeout)); !ok) return fail(std::move(ok).error());
  ota_log()->info(log::with_fields("USB-RS485 OTA END; device verifying", {{"crc", hex8(end_body.crc32)}}));
  auto end_reply = wired_exchange(link, proto::wired_opcode::kOtaControl, std::span(control.data(), *end));
  // Only a missing reply leads to probing, since the reboot can swallow the acknowledgement of an
  // END that worked. A reply that arrives and says no is a plain failure below.
  if (!end_reply) {
    ota_log()->warn(log::with_fields("USB-RS485 OTA END ack lost \xE2\x80\x94 checking whether the device rebooted",
                                     {{"error", end_reply.error().message()}}));
    return probe_reboot_after_end(link, std::move(end_reply).error());
  }
  auto end_ack = proto::decode_ota_ack(*end_reply);
  if (!end_ack) return fail(invalid_packet("OTA END ack: " + end_ack.error().message()));
  if (end_ack->data || end_ack->operation != kOpEnd || end_ack->status != kOk)
    return fail(invalid_packet("OTA END rejected: " + ota_ack_text(*end_ack)));
  ota_log()->info("USB-RS485 OTA image staged \xE2\x80\x94 device will reboot into the bootloader");
  // Reached only after an explicit Ok for END; the probing path never reports Staged.
  return WiredOtaOutcome::Staged;
}

}  // namespace halvora::core::wired
