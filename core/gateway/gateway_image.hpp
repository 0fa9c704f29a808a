// The pinned gateway OS image: its record, the check of the cached copy and the bounded, verified
// download into the cache folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace halvora::core::gateway {

struct PinnedGatewayImage {
  std::string version;
  std::string file_name;
  std::string url;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size_bytes = 0;
};

// The release this build pins (its URL and digest are build settings).
const PinnedGatewayImage& pinned_gateway_image();

// Command harness only: a JSON file {"version","fileName","url","sha256","sizeBytes"} (members that
// are left out keep the pinned values) replaces the pinned record for this process.
Status use_gateway_image_record_file(const std::filesystem::path& file);

// Tests shrink the connect and stall time-outs and the wait for a running download by this factor.
void set_gateway_time_scale_for_tests(double factor);
double gateway_time_scale();

inline constexpr std::chrono::milliseconds kImageBusyPoll{500};
inline constexpr std::size_t kCacheCheckBlockBytes = std::size_t{1} << 20;
inline constexpr const char* kImageFolderName = "gateway-os";

// Phases of "gateway-image-progress": checking, downloading, verifying, done.
using ImageProgressFn = std::function<void(const char* phase, std::uint64_t done, std::uint64_t total)>;

// The cached copy is a regular file (links followed) of the pinned size and digest.
bool cached_copy_valid(const std::filesystem::path& file, const PinnedGatewayImage& image);

// The SHA-256 of a file as lower-case hex, read in 1 MiB blocks.
Result<std::string> file_sha256(const std::filesystem::path& file);

// Removes the cached file and every other entry of the folder but the pinned file's name; failures
// are ignored.
void clear_image_folder(const std::filesystem::path& folder, const PinnedGatewayImage& image);

// Why this image cannot be downloaded (the build gave it no download address or no digest to check the
// download against), or nothing when it can.
std::optional<std::string> download_unavailable_reason(const PinnedGatewayImage& image);

// Downloads into "<file>.part", checks size and digest while the bytes stream in, and renames it over
// the cached name. On any failure the ".part" file is removed. Runs on a blocking thread.
Status download_gateway_image(const std::filesystem::path& folder, const PinnedGatewayImage& image,
                              const ImageProgressFn& progress);

}  // namespace halvora::core::gateway
