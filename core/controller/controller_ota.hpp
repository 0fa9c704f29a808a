// Controller firmware over BLE: the signed GBL image and its detached signature on disk, and the OTA
// session that streams them into the controller's OTA bank over an authorized link, surviving
// dropped links, and asks the controller to leave its exclusive OTA mode when it fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/ble/connection.hpp"
#include "core/controller/controller_commands.hpp"

namespace halvora::core::controller {

inline constexpr std::uint32_t kGblHeaderTag = 0x03A617EB;
inline constexpr std::size_t kOtaBankBytes = 1572864;  // 1.5 MiB
inline constexpr std::size_t kOtaSignatureBytes = 64;

// --- files -----------------------------------------------------------------------------------------

// The image path with ".sig" appended (firmware.gbl -> firmware.gbl.sig).
std::string default_signature_path(std::string_view image_path);

// Reads at most `max_bytes` + 1 bytes, so that a file that is too large is told by its length without
// being read whole. Errors: "Cannot read GBL {}: {}" / "Cannot read signature {}: {}".
Result<std::vector<std::uint8_t>> read_image_file(const std::string& path, std::size_t max_bytes = kOtaBankBytes);
Result<std::vector<std::uint8_t>> read_signature_file(const std::string& path,
                                                      std::size_t max_bytes = kOtaSignatureBytes);

// Magic, bank size, signature length, options; the first failure's text.
Status check_ota_image(std::span<const std::uint8_t> image, std::span<const std::uint8_t> signature,
                       std::uint32_t chunk_size, std::uint32_t ack_interval);

struct OtaFiles {
  std::vector<std::uint8_t> image;
  std::vector<std::uint8_t> signature;
};

// Locates both files (the signature beside the image unless named), checks their sizes before
// reading anything, then reads them under those bounds.
Result<OtaFiles> load_ota_files(const std::string& gbl_path, const std::optional<std::string>& sig_path);

// --- session ---------------------------------------------------------------------------------------

struct OtaOptions {
  std::chrono::milliseconds chunk_delay{22};
  std::uint16_t chunk_size = 96;
  std::uint16_t ack_interval = 8;
  bool with_response = true;
  std::uint8_t target = 0xFE;
};

inline constexpr std::chrono::seconds kOtaEraseWait{120};
inline constexpr std::chrono::seconds kOtaVerifyWait{120};
inline constexpr std::chrono::seconds kOtaDataAckWait{20};
inline constexpr std::chrono::seconds kOtaAbortBudget{5};
inline constexpr std::uint32_t kOtaMaxReconnects = 40;
inline constexpr std::chrono::seconds kOtaReconnectScanWindow{6};
inline constexpr std::uint32_t kOtaReconnectScanWindows = 4;
inline constexpr std::uint32_t kOtaReconnectAttempts = 4;
inline constexpr std::chrono::seconds kOtaReconnectSettle{3};
inline constexpr std::chrono::milliseconds kOtaClaimSettle{100};
// A controller that keeps sending the sender back holds the radio for ever: give up after this many
// data acknowledgements in a row that do not move past the best one so far, or once this many image
// lengths were written.
inline constexpr std::uint32_t kOtaMaxStalledAcks = 8;
inline constexpr std::uint32_t kOtaMaxImageRewrites = 4;

enum class OtaStatus : std::uint8_t {
  Ok = 0, ErrState, ErrSize, ErrBank, ErrOffset, ErrCrc, ErrIncomplete, ErrArg, ErrFlash, ErrSignature, ErrTrial
};
const char* ota_status_name(std::uint8_t status);

// Called with (bytes the controller confirmed, image length).
using OtaProgress = std::function<void(std::uint32_t, std::uint32_t)>;

// Streams the image over `link` (connected and authorized). After a dropped link it finds the
// controller by `serial` again and replaces `link`, so the caller disconnects whatever it holds at
// the end.
async::Task<std::optional<CoreError>> run_controller_ota(ble::PeripheralHandle& link, std::uint64_t serial,
                                                         std::span<const std::uint8_t> image,
                                                         std::span<const std::uint8_t> signature,
                                                         std::uint32_t image_id, const OtaOptions& options,
                                                         OtaProgress progress);

// --- the command's device part ---------------------------------------------------------------------

struct QelOtaRequest {
  std::uint64_t serial = 0;
  std::string device_id;
  std::string access_token;
  std::string gbl_path;
  std::optional<std::string> sig_path;
  std::optional<std::uint32_t> image_id;
};

struct PreparedQelOta {
  std::uint32_t serial = 0;
  std::uint32_t image_id = 1;
  OtaFiles files;
  std::optional<std::string> access_token;
};

// Serial, image id, files and the request check: everything before the confirmation.
Result<PreparedQelOta> prepare_qel_ota(const QelOtaRequest& request);

struct QelOtaFailure {
  bool in_session = false;  // the OTA session failed (the text is a CoreError's), else a step before it
  std::string text;
};

// Lease, search, connection, authorization, the session and the disconnection.
async::Task<Result<void, QelOtaFailure>> deliver_qel_ota(ControllerDeps deps, const PreparedQelOta& prepared,
                                                         OtaProgress progress);

}  // namespace halvora::core::controller
