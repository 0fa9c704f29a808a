// The certificate pins of trusted Edges: "edge-certificate-pins.json" in the desktop data directory,
// read afresh on every lookup (the file is the only copy).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvora::core::edge_link {

inline constexpr const char* kPinStoreFileName = "edge-certificate-pins.json";
inline constexpr std::size_t kPinStoreMaxBytes = 65536;
inline constexpr const char* kPinStoreLabel = "Edge certificate pins";

// Origin text -> fingerprint text.
using PinMap = std::map<std::string, std::string, std::less<>>;  // looked up by string_view

// The pin store's path, or "Cannot determine the desktop data directory".
Result<std::filesystem::path> edge_pins_path();

// The valid pins; a missing, oversized, unreadable or malformed store reads as empty.
PinMap read_edge_pins(const std::filesystem::path& path);

// {"version": 1, "pins": {...}}, two-space indentation, no final newline.
Result<std::string> encode_edge_pins(const PinMap& pins);

// The pin stored under exactly this origin text.
std::optional<std::string> pinned_fingerprint_for(std::string_view origin);

// Adds or replaces the pin of `origin` and evicts the origin's cached client. A store that exists
// but cannot be read is left alone and the save refused; one whose content is damaged is moved aside
// (and logged) rather than silently overwritten.
Status save_edge_pin(const std::filesystem::path& path, std::string_view origin, std::string_view fingerprint);

}  // namespace halvora::core::edge_link
