// The web interface compiled into the program: every file of the built front end as one Brotli
// stream in read-only data, found through a perfect-hash map, plus the CSP hashes of its scripts.
// The table's source is written at build time by tools/asset_table.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "desktop/assets/phf.hpp"

namespace halvora::desktop::assets {

struct AssetEntry {
  std::string_view path;        // begins with "/"
  const unsigned char* data;    // one complete Brotli stream
  std::size_t size;             // compressed bytes
  std::size_t plain_size;       // bytes once decompressed
};

struct PageHashes {
  std::string_view path;                          // an HTML page of the table
  std::span<const std::string_view> inline_hashes;  // CSP hash sources of its inline scripts
};

struct EmbeddedAssets {
  PhfMap<AssetEntry> assets;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every .js and .mjs file
  PhfMap<PageHashes> pages;
};

// Defined by the generated table source linked into the program.
EmbeddedAssets embedded_assets();

}  // namespace halvora::desktop::assets
