// Serving through the scheme handler's path (lookup, decode, content type, policy with fresh nonces,
// header values) against a bare Brotli decode of the same streams into buffers of the exact size:
// every file of the table the program embeds, its largest file, and a highly compressible file.
// Blocks of the two take turns going first; each goal is judged on the median of the per-block
// ratios. Also the perfect-hash lookup against a std::unordered_map of the same paths.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/assets/asset_provider.hpp"
#include "tests/bench/bench_goal.hpp"

namespace {

using namespace halvora::desktop::assets;

constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
constexpr const char* kOrigin = "halvora://localhost";
constexpr double kServeGoal = 1.10;
// Pairs of blocks per goal. A block is some 20 ms, and on a shared virtual machine single blocks
// stretch by up to twice their length now and then: over 11 pairs the median moved from 0.98 to 1.26
// between runs of the same build, over 51 it stays within a few hundredths.
constexpr int kRounds = 51;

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

// Text that compresses some 30 times: a readings log whose records differ only in a few numbers.
std::string compressible_text(std::size_t size) {
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < size) {
    out += "{\"serial_number\":2701131777,\"hex_serial_number\":\"A1000001\",\"firmware_version\":\"3.1.2\","
           "\"battery_level\":91,\"air_temp\":23,\"humidity\":58,\"vpd\":1.234,\"point\":";
    out += std::to_string(rng() % 100000);
    out += ",\"co2\":";
    out += std::to_string(400 + rng() % 1000);
    out += "},\n";
  }
  out.resize(size);
  return out;
}

// A table of one file, compressed here.
struct OneFileTable {
  std::string path;
  std::string compressed;
  std::size_t plain_size = 0;
  std::vector<AssetEntry> entries;
  std::vector<Displacement> disps;
  std::vector<std::string_view> no_hashes;
  std::vector<PageHashes> pages;
  std::vector<Displacement> page_disps{{0, 0}};
  EmbeddedAssets table{};

  OneFileTable(std::string p, const std::string& plain) : path(std::move(p)) {
    plain_size = plain.size();
    compressed.resize(BrotliEncoderMaxCompressedSize(plain.size()));
    std::size_t n = compressed.size();
    BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const uint8_t*>(plain.data()), &n, reinterpret_cast<uint8_t*>(compressed.data()));
    compressed.resize(n);
    std::vector<std::string_view> keys{path};
    auto layout = build_phf(keys, 1);
    disps = layout->disps;
    entries.push_back({path, reinterpret_cast<const unsigned char*>(compressed.data()), compressed.size(), plain_size});
    table = {{layout->key, disps, entries}, no_hashes, {0, page_disps, pages}};
  }
};

const OneFileTable& large() {
  static const OneFileTable t("/cesium/Cesium.js", synthetic_script(6'018'837));
  return t;
}

const OneFileTable& compressible() {
  static const OneFileTable t("/demo/readings.json", compressible_text(6'018'837));
  return t;
}

// The floor of serving an entry: one decode into a buffer of the exact size.
std::size_t bare_decode(const AssetEntry& e) {
  std::unique_ptr<uint8_t[]> out(new uint8_t[e.plain_size]);
  std::size_t size = e.plain_size;
  if (BrotliDecoderDecompress(e.size, e.data, &size, out.get()) != BROTLI_DECODER_RESULT_SUCCESS) return 0;
  benchmark::DoNotOptimize(out.get());
  return size;
}

std::size_t serve(const AssetProvider& provider, std::string_view path) {
  auto r = serve_asset(provider, path, kPolicy, kOrigin);
  benchmark::DoNotOptimize(r.body.data());
  benchmark::DoNotOptimize(r.content_security_policy);
  return r.status == 200 ? r.body.size() : 0;
}

void goal(benchmark::State& state, const char* name, const char* what, const halvora::bench::Spread& s) {
  if (s.n == 0) {
    state.SkipWithError("serving or decoding failed");
    return;
  }
  state.counters["ratio_median"] = s.median;
  halvora::bench::report_goal(name, what, s, kServeGoal);
}

// Every file of the table the program embeds, served once each, against a bare decode of each.
void BM_ServeEveryEmbeddedFileVersusBareDecode(benchmark::State& state) {
  AssetProvider provider(embedded_assets());
  const auto& entries = provider.table().assets.entries;
  std::size_t compressed = 0, plain = 0;
  for (const auto& e : entries) {
    compressed += e.size;
    plain += e.plain_size;
  }
  auto ours = [&] {
    for (const auto& e : entries)
      if (serve(provider, e.path) == 0) return false;
    return true;
  };
  auto floor = [&] {
    for (const auto& e : entries)
      if (bare_decode(e) != e.plain_size) return false;
    return true;
  };
  for (auto _ : state)
    goal(state, "asset_serve_every_embedded_file", "serving every embedded file / bare decode",
         halvora::bench::alternated_blocks(ours, floor, halvora::bench::rounds(kRounds)));
  state.counters["files"] = static_cast<double>(entries.size());
  state.counters["compression"] = static_cast<double>(plain) / static_cast<double>(compressed);
}
BENCHMARK(BM_ServeEveryEmbeddedFileVersusBareDecode)->Iterations(1)->Unit(benchmark::kMillisecond);

// The embedded table's largest file.
void BM_ServeLargestEmbeddedVersusBareDecode(benchmark::State& state) {
  AssetProvider provider(embedded_assets());
  const AssetEntry* largest = nullptr;
  for (const auto& e : provider.table().assets.entries)
    if (!largest || e.plain_size > largest->plain_size) largest = &e;
  auto ours = [&] { return serve(provider, largest->path) == largest->plain_size; };
  auto floor = [&] { return bare_decode(*largest) == largest->plain_size; };
  for (auto _ : state)
    goal(state, "asset_serve_largest_embedded_file", "serving the largest embedded file / bare decode",
         halvora::bench::alternated_blocks(ours, floor, halvora::bench::rounds(kRounds)));
  state.SetLabel(std::string(largest->path));
  state.counters["compression"] = static_cast<double>(largest->plain_size) / static_cast<double>(largest->size);
}
BENCHMARK(BM_ServeLargestEmbeddedVersusBareDecode)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 6 MB file of the size of the largest the interface carries: varied script text, and text that
// compresses some 30 times (where the decoder's own work is smallest and buffer handling shows most).
void BM_ServeSyntheticVersusBareDecode(benchmark::State& state) {
  const OneFileTable& t = state.range(0) == 0 ? large() : compressible();
  AssetProvider provider(t.table);
  const AssetEntry& e = t.entries.front();
  auto ours = [&] { return serve(provider, t.path) == t.plain_size; };
  auto floor = [&] { return bare_decode(e) == t.plain_size; };
  for (auto _ : state) {
    if (state.range(0) == 0)
      goal(state, "asset_serve_script_6mb", "serving a 6 MB script / bare decode",
           halvora::bench::alternated_blocks(ours, floor, halvora::bench::rounds(kRounds)));
    else
      goal(state, "asset_serve_compressible_6mb", "serving a 6 MB highly compressible file / bare decode",
           halvora::bench::alternated_blocks(ours, floor, halvora::bench::rounds(kRounds)));
  }
  state.counters["compression"] = static_cast<double>(t.plain_size) / static_cast<double>(t.compressed.size());
}
BENCHMARK(BM_ServeSyntheticVersusBareDecode)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The start page alone: a small file, where the policy with its script hashes is most of the work.
void BM_ServeStartPage(benchmark::State& state) {
  AssetProvider provider(embedded_assets());
  for (auto _ : state) benchmark::DoNotOptimize(serve(provider, "/"));
}
BENCHMARK(BM_ServeStartPage)->Unit(benchmark::kMicrosecond);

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
    for (std::size_t idx : layout->order) entries.push_back({keys[idx], nullptr, 0, 0});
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
