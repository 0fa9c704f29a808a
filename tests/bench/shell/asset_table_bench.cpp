// Serving through the asset provider against a bare Brotli decode of the same stream, and the
// perfect-hash lookup against a std::unordered_map of the same paths.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/assets/asset_provider.hpp"

namespace {

using namespace halvora::desktop::assets;

// A script the size of the largest file the interface carries (6 MB), with the redundancy of
// minified code: varied identifiers and numbers in recurring shapes.
std::string synthetic_script(std::size_t size) {
  std::mt19937 rng(11);
  std::string out;
  const char* shapes[] = {"function %(a,b){return a.%+b*%}", "const %=new Map([[%,%]]);", "if(%.%>%){%.push(%)}",
                          "export{% as %};", "var %=\"%-%\";"};
  while (out.size() < size) {
    std::string s = shapes[rng() % 5];
    std::string piece;
    for (char c : s) {
      if (c == '%') {
        piece += static_cast<char>('a' + rng() % 26);
        piece += std::to_string(rng() % 5000);
      } else {
        piece += c;
      }
    }
    out += piece;
  }
  out.resize(size);
  return out;
}

struct LargeTable {
  std::string compressed;
  std::size_t plain_size = 0;
  std::vector<AssetEntry> entries;
  std::vector<Displacement> disps;
  std::vector<std::string_view> no_hashes;
  std::vector<PageHashes> pages;
  std::vector<Displacement> page_disps{{0, 0}};
  EmbeddedAssets table{};

  LargeTable() {
    std::string plain = synthetic_script(6'018'837);
    plain_size = plain.size();
    compressed.resize(BrotliEncoderMaxCompressedSize(plain.size()));
    std::size_t n = compressed.size();
    BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const uint8_t*>(plain.data()), &n, reinterpret_cast<uint8_t*>(compressed.data()));
    compressed.resize(n);
    std::vector<std::string_view> keys{"/cesium/Cesium.js"};
    auto layout = build_phf(keys, 1);
    disps = layout->disps;
    entries.push_back({keys[0], reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size()});
    table = {{layout->key, disps, entries}, no_hashes, {0, page_disps, pages}};
  }
};

const LargeTable& large() {
  static const LargeTable t;
  return t;
}

void BM_ProviderServeLargest(benchmark::State& state) {
  AssetProvider provider(large().table);
  for (auto _ : state) {
    auto bytes = provider.get("/cesium/Cesium.js");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * large().plain_size));
}
BENCHMARK(BM_ProviderServeLargest)->Unit(benchmark::kMillisecond);

// The floor: one-shot decode into a buffer of the exact size, which the provider cannot know.
void BM_BareBrotliDecode(benchmark::State& state) {
  const auto& t = large();
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[t.plain_size]);
    std::size_t size = t.plain_size;
    BrotliDecoderDecompress(t.compressed.size(), reinterpret_cast<const uint8_t*>(t.compressed.data()), &size, out.get());
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.plain_size));
}
BENCHMARK(BM_BareBrotliDecode)->Unit(benchmark::kMillisecond);

// The table the program embeds: its largest file through the whole serving path.
void BM_ServeLargestEmbedded(benchmark::State& state) {
  AssetProvider provider(embedded_assets());
  const AssetEntry* largest = nullptr;
  for (const auto& e : provider.table().assets.entries) {
    if (!largest || e.size > largest->size) largest = &e;
  }
  std::string path(largest->path);
  for (auto _ : state) {
    auto r = serve_asset(provider, path, "default-src 'self'", "halvora://localhost");
    benchmark::DoNotOptimize(r.body.data());
  }
  state.SetLabel(path);
}
BENCHMARK(BM_ServeLargestEmbedded)->Unit(benchmark::kMicrosecond);

// 661 paths shaped like a built front end's.
struct Paths {
  std::vector<std::string> owned;
  std::vector<std::string_view> keys;
  std::vector<AssetEntry> entries;
  std::vector<Displacement> disps;
  PhfMap<AssetEntry> map;
  std::unordered_map<std::string_view, const AssetEntry*> umap;

  Paths() {
    std::mt19937 rng(5);
    const char* dirs[] = {"/static/", "/cesium/Workers/", "/cesium/Widgets/", "/assets/models/", "/demo/", "/draco/"};
    const char* exts[] = {".js", ".css", ".glb", ".wasm", ".json", ".png"};
    while (owned.size() < 661) {
      std::string hash;
      for (int i = 0; i < 8; ++i) hash += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[rng() % 64];
      owned.push_back(std::string(dirs[rng() % 6]) + "chunk" + std::to_string(rng() % 100000) + "-" + hash + exts[rng() % 6]);
    }
    keys.assign(owned.begin(), owned.end());
    auto layout = build_phf(keys, 2);
    disps = layout->disps;
    for (std::size_t idx : layout->order) entries.push_back({keys[idx], nullptr, 0});
    map = {layout->key, disps, entries};
    for (const auto& e : entries) umap.emplace(e.path, &e);
  }
};

const Paths& paths() {
  static const Paths p;
  return p;
}

void BM_PerfectHashLookup(benchmark::State& state) {
  const auto& p = paths();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.map.find(p.keys[i]));
    if (++i == p.keys.size()) i = 0;
  }
}
BENCHMARK(BM_PerfectHashLookup);

void BM_UnorderedMapLookup(benchmark::State& state) {
  const auto& p = paths();
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = p.umap.find(p.keys[i]);
    benchmark::DoNotOptimize(it->second);
    if (++i == p.keys.size()) i = 0;
  }
}
BENCHMARK(BM_UnorderedMapLookup);

}  // namespace
