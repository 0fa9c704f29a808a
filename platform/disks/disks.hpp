// The removable-disk layer: whole disks as sysfs and the mount table show them, and the raw writer
// that puts a gateway image and its settings onto one of them, checked by reading the card back.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace halvora::platform::disks {

struct DiskPartition {
  std::string id;
  std::string device_path;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> content;  // file system type as udev recorded it
  std::optional<std::string> label;
  std::optional<std::string> mount_point;
};

struct DiskInfo {
  std::string id;           // the kernel's name ("sdb")
  std::string device_path;  // "/dev/sdb"
  std::string model;
  std::optional<std::string> bus;
  std::vector<DiskPartition> partitions;
  std::string identity;  // SHA-256 of serial, model, size and diskseq, as hex
  std::uint64_t size_bytes = 0;
  std::optional<std::string> system_mount;  // where a system volume of this disk is mounted
  bool internal = false;
  bool removable = false;
  bool is_virtual = false;
  bool whole_disk = true;
  bool writable = true;
  bool startup_disk = false;
};

// Where the listing looks; tests point these at fake trees.
struct DiskRoots {
  std::filesystem::path sys = "/sys";
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path swaps = "/proc/swaps";
  std::filesystem::path udev_data = "/run/udev/data";
  std::filesystem::path dev = "/dev";
};

// Command harness only: these device paths are listed as removable USB cards (their size, read-only
// state, diskseq and identity stay as the kernel reports them).
void set_test_cards(std::vector<std::string> device_paths);

// Every whole disk under <sys>/block, in name order.
Result<std::vector<DiskInfo>> list_disks(const DiskRoots& roots = {});

// The bus named by a disk's sysfs device path: usb, nvme, ata, virtio, mmc, scsi, virtual, or none.
std::optional<std::string> bus_from_device_path(const std::string& sysfs_path);

// The identity of a disk and its medium.
std::string disk_identity(const std::string& serial, const std::string& model, std::uint64_t size,
                          const std::string& diskseq);

// --- images -------------------------------------------------------------------------------------

struct FatPartition {
  std::uint64_t offset = 0;  // bytes from the start of the image
  std::uint64_t size = 0;
};

inline constexpr const char* kNoFatPartition = "The image has no FAT boot partition for the gateway settings.";

// The first FAT partition of the image's MBR partition table (gzip images are inflated only as far
// as the table). Errors are the text to show.
Result<FatPartition> read_image_fat_partition(const std::filesystem::path& image, bool compressed);

// --- writing ------------------------------------------------------------------------------------

struct WriteRequest {
  std::string device;
  std::string identity;
  std::filesystem::path image_path;
  bool compressed = false;
  std::uint64_t image_size = 0;  // the file's size as read before the confirmation
  std::string settings;          // the settings text (wiped by the caller)
  std::string gateway_eui;
  FatPartition fat;
};

struct FlashResult {
  std::string device_path;
  std::uint64_t bytes_written = 0;
  bool ejected = false;
};

enum class Phase { Writing, Verifying, Settings, Done };
const char* phase_name(Phase phase);

// At most once per percent of each phase.
using ProgressFn = std::function<void(Phase, std::uint64_t done, std::uint64_t total)>;

inline constexpr const char* kSettingsFileName = "halvora-gateway.json";
inline constexpr std::size_t kBlockBytes = std::size_t{4} << 20;

// Writes the image and the settings to `disk` and reads both back. Errors are the text to show.
Result<FlashResult> write_disk(const DiskInfo& disk, const WriteRequest& request, const ProgressFn& progress,
                               const DiskRoots& roots = {});

// Test hook of the command harness: the byte at this offset of the card is flipped after writing,
// before the read-back.
void set_flip_before_verify_for_tests(std::optional<std::uint64_t> offset);

}  // namespace halvora::platform::disks
