/*
 * Delivers a firmware image and its detached signature to a controller over BLE, resuming after a
 * dropped link. prepare_qel_ota checks the request and loads the files; deliver_qel_ota then takes
 * the radio lease, finds, connects and authorizes the controller, and hands the link to
 * run_controller_ota. That opens the two OTA characteristics and lets stream_image send BEGIN, the
 * data frames and END, with acknowledgements arriving as notifications on the control
 * characteristic. The peripheral handle travels by reference because a reconnection replaces it,
 * so the abort and the final disconnect act on the current one.
 */
#include "core/controller/controller_ota.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <spdlog/spdlog.h>

#include "core/async/timeout.hpp"
#include "core/ble/controller_request.hpp"
#include "core/ble/log.hpp"
#include "core/ble/radio_lease.hpp"
#include "core/ble/scanner.hpp"
#include "core/ble/timing.hpp"
#include "core/controller/link_auth.hpp"
#include "proto/crc.hpp"
#include "proto/device/identity.hpp"

namespace halvora::core::controller {

namespace {

using ble::field;
using platform::ble::Characteristic;
using platform::ble::NotificationStream;

constexpr const char* kOtaTarget = "halvora_core::controller_ota";
// The three control opcodes are the first byte of a control write, and the acknowledgements of
// BEGIN and END carry the same byte back. Data frames have no opcode; their acknowledgements are
// told apart by kDataAck.
constexpr std::uint8_t kOpBegin = 0x01;
constexpr std::uint8_t kOpEnd = 0x02;
constexpr std::uint8_t kOpAbort = 0x03;
constexpr std::uint8_t kDataAck = 0x10;
constexpr std::chrono::seconds kAuthorizeSettle{2};
constexpr std::chrono::seconds kFindWindow{15};
constexpr std::uint32_t kFindWindows = 3;
constexpr std::uint32_t kOtaConnectAttempts = 5;

CoreError ble_failure(std::string text) { return CoreError(CoreError::Ble{std::move(text)}); }

std::string os_error_text(int err) { return std::strerror(err); }

// Whether `path` names a regular file, and its size.
std::optional<std::uint64_t> regular_file_size(const std::string& path) {
  struct stat st {};
  // A missing path, a failed stat and a directory or device all give nullopt, so callers report
  // them alike as not found.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Reads at most max_bytes + 1 bytes. The extra byte lets a caller see that a file is over the
// limit without loading it whole: with a limit of 100, a 5000-byte file returns 101 bytes. An
// oversized file is therefore not an error here; the caller must compare the size.
Result<std::vector<std::uint8_t>> read_bounded(const std::string& path, std::size_t max_bytes, const char* what) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(std::string(what) + path + ": " + os_error_text(errno));
  std::vector<std::uint8_t> out(max_bytes + 1);
  const std::size_t n = std::fread(out.data(), 1, out.size(), f);
  const bool error = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int err = errno;
  std::fclose(f);
  if (error) return fail(std::string(what) + path + ": " + os_error_text(err));
  out.resize(n);
  return out;
}

std::string hex2(std::uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", v);
  return buf;
}

// Appends the value low byte first, whatever the host's byte order: 0x00000120 becomes 20 01 00
// 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reverse of put_u32. The caller must make sure that at + 4 bytes exist, as nothing is checked
// here. The top byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted
// by 24 would not fit a signed int.
std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Like the two functions below, builds the UUID on first use and returns a reference that stays
// valid afterwards, so the comparisons in the characteristic loop don't rebuild it.
const ble::Uuid& vendor_service() {
  static const ble::Uuid u = ble::vendor_uuid(ble::kVendorServiceIndex);
  return u;
}
const ble::Uuid& ota_control_uuid() {
  static const ble::Uuid u = ble::vendor_uuid(ble::kFirmwareControlIndex);
  return u;
}
const ble::Uuid& ota_data_uuid() {
  static const ble::Uuid u = ble::vendor_uuid(ble::kFirmwareDataIndex);
  return u;
}

struct OtaCharacteristics {
  Characteristic control;
  Characteristic data;
};

// Matches on service and characteristic UUID together, and succeeds only when both characteristics
// are present. If one were listed twice, the last would win.
Result<OtaCharacteristics> find_ota_characteristics(const platform::ble::Peripheral& link) {
  std::optional<Characteristic> control, data;
  for (const auto& c : link.characteristics()) {
    if (c.service != vendor_service()) continue;
    if (c.uuid == ota_control_uuid()) control = c;
    if (c.uuid == ota_data_uuid()) data = c;
  }
  if (!control) return fail("Controller OTA control characteristic not found — firmware without the OTA GATT?");
  if (!data) return fail("Controller OTA data characteristic not found");
  return OtaCharacteristics{*control, *data};
}

async::Task<Result<std::unique_ptr<NotificationStream>>> subscribe_ota_control(ble::PeripheralHandle link,
                                                                              const Characteristic& control) {
  // Two layers of failure: an empty outer result means the time ran out, an inner error comes from
  // the BLE stack. The other timed GATT and stream calls here are unpacked the same way.
  auto r = co_await async::with_timeout(link->subscribe(control), ble::scaled(ble::kGattTimeout));
  if (!r) co_return fail("subscribe to OTA control failed: timed out");
  if (!*r) co_return fail("subscribe to OTA control failed: " + r->error().text());
  co_return std::move(*r).value();
}

// The u32 of the acknowledgement of `opcode` (0 when it carries none), or the failure's text.
async::Task<Result<std::uint32_t>> await_ota_ack(NotificationStream& stream, std::uint8_t opcode,
                                                std::chrono::seconds limit) {
  // The deadline is fixed once, so skipped notifications use up the wait instead of extending it:
  // with a limit of 10 s, an unrelated notification after 4 s leaves 6 s for the next.
  const auto deadline = std::chrono::steady_clock::now() + ble::scaled(limit);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto next = co_await async::with_timeout(stream.next(), left);
    if (!next) break;
    if (!*next) co_return fail("notification stream ended mid-OTA");
    const auto& n = **next;
    if (n.size() < 2) continue;
    // The status is tested before the opcode, so a rejection of another operation also ends the
    // wait. During the wait for END, a late data acknowledgement with status 0 is skipped, but one
    // with a non-zero status fails the session.
    if (n[1] != 0)
      co_return fail("device rejected OTA op 0x" + hex2(n[0]) + ": " + ota_status_name(n[1]) + " (" +
                     std::to_string(n[1]) + ")");
    if (n[0] != opcode) continue;
    // The value needs opcode, status and four bytes, hence the minimum of 6; a shorter
    // acknowledgement still counts as success and gives 0.
    co_return n.size() >= 6 ? get_u32(n, 2) : 0u;
  }
  co_return fail("timed out waiting for OTA ack 0x" + hex2(opcode));
}

// The offset is where the controller wants the next data from; stream_image adopts it even when it
// lies behind what was already sent.
struct DataAck {
  std::uint8_t status;
  std::uint32_t offset;
};

// The next data acknowledgement; nothing when the time is up; an error when the stream ended.
async::Task<Result<std::optional<DataAck>>> next_ota_notification(NotificationStream& stream,
                                                                 std::chrono::seconds limit) {
  // Unlike await_ota_ack, this passes a non-zero status on to the caller, because ErrOffset is a
  // request to move and not a failure. A time-out is an empty optional and an ended stream is an
  // error; stream_image treats both as a dropped link.
  const auto deadline = std::chrono::steady_clock::now() + ble::scaled(limit);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return std::optional<DataAck>{};
    auto next = co_await async::with_timeout(stream.next(), left);
    if (!next) co_return std::optional<DataAck>{};
    if (!*next) co_return fail("notification stream ended mid-OTA");
    const auto& n = **next;
    if (n.size() < 6 || n[0] != kDataAck) continue;
    co_return std::optional<DataAck>(DataAck{n[1], get_u32(n, 2)});
  }
}

// One open OTA link: the peripheral, its two characteristics and the control notifications. Dropping
// the stream ends the subscription.
struct OtaLink {
  OtaCharacteristics chars;
  std::unique_ptr<NotificationStream> stream;
};

async::Task<Result<OtaLink>> open_ota_link(ble::PeripheralHandle link) {
  auto chars = find_ota_characteristics(*link);
  if (!chars) co_return fail(std::move(chars).error());
  auto stream = co_await subscribe_ota_control(link, chars->control);
  if (!stream) co_return fail(std::move(stream).error());
  co_return OtaLink{*chars, std::move(stream).value()};
}

// Returns the failure's text, or nullopt on success. It is a plain string and not a CoreError
// because stream_image first tries to reconnect and only wraps the text if it gives up.
async::Task<std::optional<std::string>> write_data(ble::PeripheralHandle link, const Characteristic& data,
                                                   std::vector<std::uint8_t> frame, bool with_response) {
  const auto type = with_response ? platform::ble::WriteType::WithResponse : platform::ble::WriteType::WithoutResponse;
  auto r = co_await async::with_timeout(link->write(data, std::move(frame), type), ble::scaled(ble::kGattTimeout));
  if (!r) co_return std::string("write timed out");
  if (!*r) co_return r->error().text();
  co_return std::nullopt;
}

// Reconnects after a dropped link: search, connection, the 'S' claim, the OTA characteristics.
async::Task<Result<OtaLink, CoreError>> reconnect(ble::PeripheralHandle& link, std::uint64_t serial,
                                                  const OtaOptions& options) {
  auto log = ble::ble_log(kOtaTarget);
  // The old link is closed before the search begins. The caller's handle is replaced only after
  // the lookup succeeds, so a failure before that leaves it pointing at the old peripheral.
  co_await ble::disconnect_peripheral(link);
  auto central = co_await ble::shared_central();
  if (!central) co_return fail(std::move(central).error());
  auto found = co_await ble::find_target_device(*central, serial, ble::scaled(kOtaReconnectScanWindow),
                                                kOtaReconnectScanWindows);
  if (!found) co_return fail(std::move(found).error());
  auto peripheral = co_await ble::lookup_peripheral(*central, found->peripheral_id);
  if (!peripheral) co_return fail(std::move(peripheral).error());
  link = std::move(peripheral).value();
  if (auto e = co_await ble::connect_peripheral(link, kOtaReconnectAttempts)) co_return fail(*e);
  co_await async::sleep_for(ble::scaled(kOtaReconnectSettle));
  log->debug("claim: writing 'S' to Controller security control");
  // The new connection has to be claimed again before the OTA characteristics are used. A refusal
  // becomes a Pairing error whose text tells the user to open the pairing window.
  if (auto e = co_await ble::security_control_write(link, std::vector<std::uint8_t>(1, kBondRequestByte)))
    co_return fail(CoreError(CoreError::Pairing{
        e->message() + ". Open the controller's pairing window (button or `linkopen`) and try again"}));
  co_await async::sleep_for(ble::scaled(kOtaClaimSettle));
  log->info("claim: the controller answered the security write with ATT success");
  auto opened = co_await open_ota_link(link);
  if (!opened) co_return fail(ble_failure(std::move(opened).error()));
  co_await async::sleep_for(ble::scaled(options.chunk_delay));
  co_return std::move(opened).value();
}

// ABORT, so that the controller leaves its exclusive mode now rather than at its stall time-out. The
// link may be gone: then one quick reconnection with the claim carries it. Bounded as a whole.
async::Task<void> send_abort(ble::PeripheralHandle link) {
  // The lambda captures nothing and takes the handle as a parameter, so the coroutine frame owns
  // its copy. Captures would live in the lambda object instead and could dangle if the coroutine
  // outlived it.
  auto attempt = [](ble::PeripheralHandle link) -> async::Task<void> {
    auto connected = co_await link->is_connected();
    if (!connected || !*connected) {
      // connect_peripheral and security_control_write return an error when they fail, so a true
      // condition means there is no way to deliver the ABORT and the attempt ends quietly.
      if (co_await ble::connect_peripheral(link, 1)) co_return;
      if (co_await ble::security_control_write(link, std::vector<std::uint8_t>(1, kBondRequestByte))) co_return;
    }
    (void)co_await ble::write_characteristic(link, std::vector<std::uint8_t>(1, kOpAbort), vendor_service(), ota_control_uuid());
  };
  // Exceptions stop here so that a failed abort can't replace the failure that led to it.
  try {
    (void)co_await async::with_timeout(attempt(link), ble::scaled(kOtaAbortBudget));
  } catch (const std::exception& e) {
    ble::ble_log(kOtaTarget)->warn("OTA abort failed: {}", e.what());
  }
  ble::ble_log(kOtaTarget)->info("OTA aborted — asked device to exit exclusive mode");
}

// Steps 3 to 7 of the session: BEGIN, the data phase with its resume rule, END.
async::Task<std::optional<CoreError>> stream_image(ble::PeripheralHandle& link, OtaLink& ota, std::uint64_t serial,
                                                   std::span<const std::uint8_t> image,
                                                   std::span<const std::uint8_t> signature, std::uint32_t image_id,
                                                   const OtaOptions& options, const OtaProgress& progress) {
  auto log = ble::ble_log(kOtaTarget);
  const auto total = static_cast<std::uint32_t>(image.size());

  // BEGIN is 10 bytes: opcode, target, image id and total length, both numbers little-endian. Its
  // acknowledgement must arrive before any data is sent, because the controller erases the bank
  // first.
  std::vector<std::uint8_t> begin(1, kOpBegin);
  begin.push_back(options.target);
  put_u32(begin, image_id);
  put_u32(begin, total);
  if (auto e = co_await ble::write_characteristic(link, std::move(begin), vendor_service(), ota_control_uuid()))
    co_return e;
  log->info("OTA BEGIN sent; waiting for bank erase{}{}", field("image_bytes", total), field("image_id", image_id));
  if (auto ack = co_await await_ota_ack(*ota.stream, kOpBegin, kOtaEraseWait); !ack)
    co_return ble_failure(std::move(ack).error());
  log->info("bank erased — streaming image");

  // offset is the next byte to send, not the last one confirmed: between acknowledgements it
  // advances on successful writes alone. best_ack is the highest offset the controller has
  // reported, and written counts every byte sent, repeats included. reconnects is not reset, so
  // its limit holds for the whole session.
  std::uint32_t offset = 0;
  std::uint32_t since_ack = 0;
  std::uint32_t reconnects = 0;
  std::uint64_t written = 0;
  std::uint32_t best_ack = 0;
  std::uint32_t stalled_acks = 0;
  // Widened to 64 bits before the multiplication so that the product can't wrap at 32 bits.
  const std::uint64_t write_budget = std::uint64_t(kOtaMaxImageRewrites) * total;

  // Example with total 1000, chunk_size 200 and ack_interval 4: chunks go out at 0, 200, 400 and
  // 600, then the loop waits. An acknowledgement of 800 sets offset to 800, and the last chunk
  // brings it to 1000. That chunk gets no data acknowledgement of its own; the answer to END
  // covers it. Had the controller answered ErrOffset with 400, sending would go on from 400.
  while (offset < total) {
    std::optional<std::string> link_failure;
    const std::uint32_t len = std::min<std::uint32_t>(total - offset, options.chunk_size);
    std::vector<std::uint8_t> frame;
    frame.reserve(4 + len);
    // A data frame starts with its own offset in the image, which lets the controller notice a gap
    // or a repeat after a resume.
    put_u32(frame, offset);
    frame.insert(frame.end(), image.begin() + offset, image.begin() + offset + len);
    if (auto e = co_await write_data(link, ota.chars.data, std::move(frame), options.with_response)) {
      link_failure = "OTA data write failed at " + std::to_string(offset) + ": " + *e;
    } else {
      written += len;
      if (++since_ack >= options.ack_interval) {
        since_ack = 0;
        auto ack = co_await next_ota_notification(*ota.stream, kOtaDataAckWait);
        if (!ack) {
          link_failure = ack.error();
        } else if (!*ack) {
          link_failure = "timed out waiting for OTA data ack";
        } else {
          const DataAck a = **ack;
          // ErrOffset is let through because its offset tells where to continue; any other
          // non-zero status ends the session without a reconnection.
          if (a.status != 0 && a.status != static_cast<std::uint8_t>(OtaStatus::ErrOffset))
            co_return ble_failure(std::string("device rejected OTA data: ") + ota_status_name(a.status) + " (" +
                                  std::to_string(a.status) + ")");
          // Progress is measured against the best offset so far, not the previous one. With
          // best_ack at 800, acknowledgements of 400 and then 600 both count as stalled, and only
          // one above 800 clears the count. This stops a controller that keeps asking for the same
          // range from holding the loop forever.
          if (a.offset > best_ack) {
            best_ack = a.offset;
            stalled_acks = 0;
          } else if (++stalled_acks >= kOtaMaxStalledAcks) {
            co_return ble_failure("OTA made no progress: " + std::to_string(stalled_acks) +
                                  " data acknowledgements in a row did not move past " + std::to_string(best_ack) +
                                  "/" + std::to_string(total));
          }
          offset = a.offset;
          // Only an accepted acknowledgement is reported, so a rewind through ErrOffset does not
          // reach the progress callback. The value is capped at total.
          if (a.status == 0) progress(std::min(a.offset, total), total);
        }
      } else {
        offset += len;
      }
      // A second bound, for sessions that do creep forward but repeat too much. If the factor were
      // 3, a 1000-byte image would fail once 3000 bytes had been written with data still left. A
      // pending link failure is handled first, by the branch below.
      if (!link_failure && written >= write_budget && offset < total)
        co_return ble_failure("OTA wrote " + std::to_string(written) + " bytes for a " + std::to_string(total) +
                              "-byte image without finishing");
    }
    // A failed write or a missing acknowledgement leaves offset unchanged, so the chunk just tried
    // is sent again on the new link. If earlier chunks were lost too, the controller's next
    // acknowledgement moves offset back.
    if (link_failure) {
      const CoreError cause = ble_failure(*link_failure);
      if (reconnects >= kOtaMaxReconnects)
        co_return ble_failure("OTA link dropped " + std::to_string(reconnects) + " times, last at " +
                              std::to_string(offset) + "/" + std::to_string(total) + ": " + cause.message());
      ++reconnects;
      log->info("OTA link dropped — reconnecting to resume{}{}{}", field("reconnects", reconnects),
                field("confirmed", offset), field("total", total));
      // Ends the old subscription before reconnect closes its link. If reconnect fails, the stream
      // stays empty and the session ends, with no further search from here.
      ota.stream.reset();
      auto again = co_await reconnect(link, serial, options);
      if (!again) co_return std::move(again).error();
      ota = std::move(again).value();
      // The new link starts a full interval, so the next acknowledgement is awaited only after
      // ack_interval successful writes on it.
      since_ack = 0;
      continue;
    }
    co_await async::sleep_for(ble::scaled(options.chunk_delay));
  }

  log->debug("image streamed{}", field("sent", offset));
  // The CRC covers the whole image, not just what was sent since the last resume. END carries the
  // opcode, the CRC, a one-byte signature length and the signature.
  const std::uint32_t crc = proto::crc32_ieee(image);
  std::vector<std::uint8_t> end(1, kOpEnd);
  put_u32(end, crc);
  end.push_back(static_cast<std::uint8_t>(signature.size()));
  end.insert(end.end(), signature.begin(), signature.end());
  if (auto e = co_await ble::write_characteristic(link, std::move(end), vendor_service(), ota_control_uuid())) co_return e;
  log->info("OTA END sent; device verifying{}", field("crc", crc));
  if (auto ack = co_await await_ota_ack(*ota.stream, kOpEnd, kOtaVerifyWait); !ack)
    co_return ble_failure(std::move(ack).error());
  // Brings the callback to 100 % only after the controller has verified the image, which also
  // covers a tail that had no data acknowledgement.
  progress(total, total);
  log->info("image verified and staged — device will reboot into the bootloader");
  co_return std::nullopt;
}

}  // namespace

// The table is indexed by the status byte, so its order has to follow the controller's codes: 4
// gives ERR_OFFSET, and 11 or more gives ERR_UNKNOWN.
const char* ota_status_name(std::uint8_t status) {
  static const char* const kNames[] = {"OK",      "ERR_STATE",      "ERR_SIZE", "ERR_BANK",  "ERR_OFFSET",   "ERR_CRC",
                                       "ERR_INCOMPLETE", "ERR_ARG", "ERR_FLASH", "ERR_SIGNATURE", "ERR_TRIAL"};
  return status < std::size(kNames) ? kNames[status] : "ERR_UNKNOWN";
}

std::string default_signature_path(std::string_view image_path) { return std::string(image_path) + ".sig"; }

Result<std::vector<std::uint8_t>> read_image_file(const std::string& path, std::size_t max_bytes) {
  return read_bounded(path, max_bytes, "Cannot read GBL ");
}

Result<std::vector<std::uint8_t>> read_signature_file(const std::string& path, std::size_t max_bytes) {
  return read_bounded(path, max_bytes, "Cannot read signature ");
}

Status check_ota_image(std::span<const std::uint8_t> image, std::span<const std::uint8_t> signature,
                       std::uint32_t chunk_size, std::uint32_t ack_interval) {
  // The size test must come first, as get_u32 reads four bytes without checking.
  if (image.size() < 4 || get_u32(image, 0) != kGblHeaderTag) return fail("image is not a GBL (bad magic) — refusing to send");
  if (image.size() > kOtaBankBytes)
    return fail("image " + std::to_string(image.size()) + " bytes exceeds the " + std::to_string(kOtaBankBytes) +
                " byte OTA bank");
  if (signature.size() != kOtaSignatureBytes)
    return fail("detached signature must be " + std::to_string(kOtaSignatureBytes) + " bytes (got " +
                std::to_string(signature.size()) + ")");
  // A chunk size of 0 would produce empty data frames that never advance the offset.
  if (chunk_size == 0 || ack_interval == 0) return fail("invalid OTA options");
  return {};
}

Result<OtaFiles> load_ota_files(const std::string& gbl_path, const std::optional<std::string>& sig_path) {
  const std::string sig = sig_path ? *sig_path : default_signature_path(gbl_path);
  auto image_size = regular_file_size(gbl_path);
  if (!image_size) return fail("GBL file not found: " + gbl_path);
  auto sig_size = regular_file_size(sig);
  if (!sig_size) return fail("Detached signature not found: " + sig + " (expected next to the GBL)");
  // Sizes first: nothing larger than the bank is read into memory, nor shown in a dialog.
  if (*image_size > kOtaBankBytes)
    return fail("image " + std::to_string(*image_size) + " bytes exceeds the " + std::to_string(kOtaBankBytes) +
                " byte OTA bank");
  if (*sig_size != kOtaSignatureBytes)
    return fail("detached signature must be " + std::to_string(kOtaSignatureBytes) + " bytes (got " +
                std::to_string(*sig_size) + ")");
  auto image = read_image_file(gbl_path);
  if (!image) return fail(std::move(image).error());
  auto signature = read_signature_file(sig);
  if (!signature) return fail(std::move(signature).error());
  // A file that grew after the size check is told by the same texts.
  if (image->size() > kOtaBankBytes)
    return fail("image " + std::to_string(image->size()) + "+ bytes exceeds the " + std::to_string(kOtaBankBytes) +
                " byte OTA bank");
  return OtaFiles{std::move(image).value(), std::move(signature).value()};
}

// The spans are not copied, so the caller must keep the image, the signature and the link handle
// alive until the task has finished.
async::Task<std::optional<CoreError>> run_controller_ota(ble::PeripheralHandle& link, std::uint64_t serial,
                                                         std::span<const std::uint8_t> image,
                                                         std::span<const std::uint8_t> signature,
                                                         std::uint32_t image_id, const OtaOptions& options,
                                                         OtaProgress progress) {
  // Neither early return sends an ABORT: BEGIN has not gone out yet, so there is no session to
  // leave.
  if (auto ok = check_ota_image(image, signature, options.chunk_size, options.ack_interval); !ok)
    co_return ble_failure(std::move(ok).error());
  auto opened = co_await open_ota_link(link);
  if (!opened) co_return ble_failure(std::move(opened).error());
  OtaLink ota = std::move(opened).value();
  // Lets stream_image call progress without testing it each time; an empty callback is allowed.
  if (!progress) progress = [](std::uint32_t, std::uint32_t) {};
  std::optional<CoreError> failure;
  // The failure is stored rather than handled in the catch block, because co_await is not allowed
  // inside a handler and the abort has to be awaited.
  try {
    failure = co_await stream_image(link, ota, serial, image, signature, image_id, options, progress);
  } catch (const std::exception& e) {
    failure = ble_failure(std::string("OTA session failed: ") + e.what());
  }
  ota.stream.reset();  // unsubscribes, on every path
  if (failure) co_await send_abort(link);
  co_return failure;
}

Result<PreparedQelOta> prepare_qel_ota(const QelOtaRequest& request) {
  // Checked before the narrowing below, which would otherwise turn 0x100000005 into serial 5 and
  // address a different controller.
  if (request.serial > 0xFFFFFFFFull) return fail("Controller serial number is invalid");
  const auto serial = static_cast<std::uint32_t>(request.serial);
  if (device_kind_from_serial(serial) != kControllerKind) return fail("Selected Bluetooth device is not a Controller");
  auto files = load_ota_files(request.gbl_path, request.sig_path);
  if (!files) return fail(std::move(files).error());
  auto checked = ble::check_controller_request(request.device_id, static_cast<std::int64_t>(serial), request.access_token);
  if (!checked) return fail(std::move(checked).error());
  PreparedQelOta out;
  out.serial = serial;
  out.image_id = request.image_id.value_or(1);
  out.files = std::move(files).value();
  // Without a token in the check's result, access_token stays unset and authorization goes ahead
  // without one.
  if (*checked) out.access_token = std::string((*checked)->view());
  return out;
}

// prepared is held by reference across suspensions, so it must outlive the task.
async::Task<Result<void, QelOtaFailure>> deliver_qel_ota(ControllerDeps deps, const PreparedQelOta& prepared,
                                                         OtaProgress progress) {
  auto log = ble::ble_log(ble::kCommandsTarget);
  // Marks a failure from before run_controller_ota with false; a failure of run_controller_ota
  // itself is reported with true further down.
  auto before = [](std::string text) { return fail(QelOtaFailure{false, std::move(text)}); };
  // The lease is a local of the coroutine, so the radio stays reserved through the transfer, any
  // reconnection and the final disconnect, and is given up on every return.
  auto lease = co_await ble::acquire_ble_radio_lease(deps.radio_permits, ble::kRadioLeaseWait, deps.blocking);
  if (!lease) co_return before(std::move(lease).error());
  auto central = co_await ble::shared_central();
  if (!central) co_return before("BLE adapter error: " + central.error().message());
  auto found = co_await ble::find_target_device(*central, prepared.serial, ble::scaled(kFindWindow), kFindWindows);
  if (!found)
    co_return before(found.error().is<CoreError::DeviceNotFound>()
                         ? ble::search_failure_text("Controller not found", found.error()) +
                               ". Open pairing if needed (linkopen) and free BLE from Sidewalk (radio lorawan) on bench units"
                         : ble::scan_failure_text(found.error()));
  auto peripheral = co_await ble::lookup_peripheral(*central, found->peripheral_id);
  if (!peripheral) co_return before("peripheral resolve error: " + peripheral.error().message());
  ble::PeripheralHandle link = std::move(peripheral).value();
  if (auto e = co_await ble::connect_peripheral(link, kOtaConnectAttempts)) {
    // Also done after a failed connection, so that a half-open link is not left behind.
    co_await ble::disconnect_peripheral(link);
    co_return before(core::with_cause("connection failed", e->message()));
  }
  co_await async::sleep_for(ble::scaled(kAuthorizeSettle));
  // Authorization must succeed before any OTA traffic; if it fails, the link is closed and nothing
  // has been sent to the OTA characteristics.
  auto path = co_await authorize_controller_link(deps.config, link, prepared.serial, prepared.access_token, nullptr,
                                                 ble::controller_bond_generation(*found), false);
  if (!path) {
    co_await ble::disconnect_peripheral(link);
    co_return before(std::move(path).error());
  }
  log->info("ble_qel_ota: starting exclusive OTA delivery{}{}{}", field("serial", prepared.serial),
            field("bytes", static_cast<long long>(prepared.files.image.size())), field("image_id", prepared.image_id));
  auto failure = co_await run_controller_ota(link, prepared.serial, prepared.files.image, prepared.files.signature,
                                             prepared.image_id, OtaOptions{}, std::move(progress));
  // Runs before the result is examined, so success and failure both close the link, which may by
  // now be a later one than was connected above.
  co_await ble::disconnect_peripheral(link);
  if (failure) {
    log->warn("ble_qel_ota: delivery failed for {}: {}", prepared.serial, failure->message());
    co_return fail(QelOtaFailure{true, failure->message()});
  }
  log->info("ble_qel_ota: image staged; device will reboot{}", field("serial", prepared.serial));
  co_return Result<void, QelOtaFailure>{};
}

}  // namespace halvora::core::controller
