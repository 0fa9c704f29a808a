// Gateway SD card throughput against the tools that do the same work, in the same run, order
// alternating: the card write with read-back (raw and gzip) against dd writing with O_DIRECT and
// fsync plus dd reading back with O_DIRECT; the image download against libcurl from the same loopback
// server doing the download's work (the body hashed with SHA-256 as it streams in, written to a file
// and flushed to disk), with the curl tool writing the file alone as information; the cache check's
// hash against OpenSSL's SHA-256 in a bare read loop. Each ratio is our time over the floor's.
// The card part needs root and loop devices; without them it says so and is left out.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../bench_goal.hpp"
#include "core/gateway/gateway_image.hpp"
#include "platform/disks/disks.hpp"

namespace {

namespace fs = std::filesystem;
namespace gw = halvora::core::gateway;
namespace disks = halvora::platform::disks;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kImageBytes = std::uint64_t{512} << 20;
constexpr std::uint64_t kDownloadBytes = 145'856'798;

fs::path g_dir;
std::string g_card;  // the loop device, empty when there is none
std::string g_url;
std::string g_ca;
std::vector<double> g_raw, g_gz, g_download, g_download_tool, g_hash;

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

template <class F>
double seconds(F f, bool& ok) {
  const auto t0 = Clock::now();
  ok = f() && ok;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string out_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

disks::DiskInfo card_info() {
  auto list = disks::list_disks();
  if (list)
    for (auto& d : *list)
      if (d.device_path == g_card) return d;
  return {};
}

bool ours_write(const fs::path& image, bool compressed) {
  const auto disk = card_info();
  disks::WriteRequest req;
  req.device = g_card;
  req.identity = disk.identity;
  req.image_path = image;
  req.compressed = compressed;
  req.image_size = fs::file_size(image);
  req.settings = R"({"version":1,"gatewayEui":"0123456789abcdef","target":{"kind":"edge"}})";
  req.gateway_eui = "0123456789abcdef";
  req.fat = disks::FatPartition{1 << 20, 64 << 20};
  auto r = disks::write_disk(disk, req, nullptr);
  if (!r) std::fprintf(stderr, "write failed: %s\n", r.error().c_str());
  return r.ok();
}

bool floor_write(const fs::path& image, bool compressed) {
  const std::string read_back = " && dd if=" + g_card + " of=/dev/null bs=4M iflag=direct count=" +
                                std::to_string(kImageBytes >> 22) + " status=none";
  if (compressed)
    return sh("zcat " + image.string() + " | dd of=" + g_card + " bs=4M iflag=fullblock oflag=direct conv=fsync status=none" +
              read_back);
  return sh("dd if=" + image.string() + " of=" + g_card + " bs=4M oflag=direct conv=fsync status=none" + read_back);
}

void pair(benchmark::State& state, std::vector<double>& ratios, const std::function<bool()>& ours,
          const std::function<bool()>& floor) {
  bool ours_first = false;
  for (auto _ : state) {
    bool ok = true;
    double a = 0, b = 0;
    if (ours_first) {
      a = seconds(ours, ok);
      b = seconds(floor, ok);
    } else {
      b = seconds(floor, ok);
      a = seconds(ours, ok);
    }
    ours_first = !ours_first;
    if (!ok) {
      state.SkipWithError("a run failed");
      return;
    }
    ratios.push_back(a / b);
  }
}

void BM_CardRaw(benchmark::State& state) {
  if (g_card.empty()) return state.SkipWithError("no loop device");
  pair(state, g_raw, [] { return ours_write(g_dir / "card.img", false); }, [] { return floor_write(g_dir / "card.img", false); });
}
void BM_CardGzip(benchmark::State& state) {
  if (g_card.empty()) return state.SkipWithError("no loop device");
  pair(state, g_gz, [] { return ours_write(g_dir / "card.img.gz", true); }, [] { return floor_write(g_dir / "card.img.gz", true); });
}
// The floor of the download: libcurl in this process fetches the image over a fresh connection and
// hands each piece (as large as the program's) to OpenSSL's SHA-256 and to the file, which is flushed
// to disk at the end; the digest must match. The same work as the program's download, without its
// progress, size and redirect checks.
struct CurlSink {
  int fd = -1;
  EVP_MD_CTX* hash = nullptr;
  bool failed = false;
};

std::size_t curl_piece(char* data, std::size_t, std::size_t n, void* sink_ptr) {
  auto* sink = static_cast<CurlSink*>(sink_ptr);
  if (EVP_DigestUpdate(sink->hash, data, n) != 1) return 0;
  for (std::size_t done = 0; done < n;) {
    const auto w = ::write(sink->fd, data + done, n - done);
    if (w <= 0) {
      sink->failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  return n;
}

bool curl_download(const fs::path& file, const std::string& sha256) {
  CurlSink sink;
  sink.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (sink.fd < 0) return false;
  sink.hash = EVP_MD_CTX_new();
  bool ok = EVP_DigestInit_ex(sink.hash, EVP_sha256(), nullptr) == 1;
  CURL* easy = curl_easy_init();
  ok = ok && easy != nullptr;
  if (ok) {
    curl_easy_setopt(easy, CURLOPT_URL, g_url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, g_ca.c_str());
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, curl_piece);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    ok = curl_easy_perform(easy) == CURLE_OK && !sink.failed;
  }
  if (easy != nullptr) curl_easy_cleanup(easy);
  ok = ok && ::fsync(sink.fd) == 0;
  ::close(sink.fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(sink.hash, digest, &len) == 1;
  EVP_MD_CTX_free(sink.hash);
  std::string hex;
  static const char* const kDigits = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return ok && hex == sha256;
}

void BM_Download(benchmark::State& state) {
  gw::PinnedGatewayImage image;
  image.version = "5.3.11";
  image.file_name = "dl.wic.gz";
  image.url = g_url;
  image.size_bytes = kDownloadBytes;
  image.sha256 = *gw::file_sha256(g_dir / "srv" / "dl.wic.gz");
  const fs::path folder = g_dir / "cache";
  fs::create_directories(folder);
  auto ours = [&] {
    gw::clear_image_folder(folder, image);
    return gw::download_gateway_image(folder, image, nullptr).ok();
  };
  auto floor = [&] { return curl_download(g_dir / "libcurl.out", image.sha256); };
  auto tool = [&] { return sh("curl -sf --cacert " + g_ca + " -o " + (g_dir / "curl.out").string() + " " + g_url); };
  // The three take turns going first.
  int turn = 0;
  for (auto _ : state) {
    bool ok = true;
    double t[3] = {0, 0, 0};
    const std::function<bool()> legs[3] = {ours, floor, tool};
    for (int i = 0; i < 3; ++i) {
      const int leg = (turn + i) % 3;
      t[leg] = seconds(legs[leg], ok);
    }
    turn = (turn + 1) % 3;
    if (!ok) {
      state.SkipWithError("a run failed");
      return;
    }
    g_download.push_back(t[0] / t[1]);
    g_download_tool.push_back(t[0] / t[2]);
  }
}
// The floor of the cache check: the file read in blocks of the size the check reads with, each block
// handed to OpenSSL's SHA-256 (EVP, as `openssl dgst -sha256` does), in this process as the check runs
// in the program's: no process start on either side.
bool bare_sha256(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static std::unique_ptr<unsigned char[]> buf(new unsigned char[gw::kCacheCheckBlockBytes]);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (ssize_t n; ok && (n = ::read(fd, buf.get(), gw::kCacheCheckBlockBytes)) != 0;)
    ok = n > 0 && EVP_DigestUpdate(ctx, buf.get(), static_cast<std::size_t>(n)) == 1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  benchmark::DoNotOptimize(digest);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  return ok;
}

void BM_CacheHash(benchmark::State& state) {
  const auto file = g_dir / "srv" / "dl.wic.gz";
  pair(state, g_hash, [&] { return gw::file_sha256(file).ok(); }, [&] { return bare_sha256(file); });
}
BENCHMARK(BM_CardRaw)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardGzip)->Iterations(6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheHash)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_dir = fs::temp_directory_path() / ("gateway-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_dir / "srv");
  const std::string d = g_dir.string();
  const std::string src = HALVORA_SOURCE_DIR;
  // A 512 MiB image: an MBR with a 64 MiB FAT32 boot partition, then text-like data that compresses
  // about as well as an OS image does.
  const bool made =
      sh("truncate -s " + std::to_string(kImageBytes) + " " + d + "/card.img") &&
      sh("printf 'label: dos\\nstart=2048, size=131072, type=c\\nstart=133120, type=83\\n' | sfdisk -q " + d + "/card.img") &&
      sh("mkfs.vfat -F 32 -s 1 --offset 2048 " + d + "/card.img 65536 >/dev/null 2>&1") &&
      sh("base64 /dev/urandom | head -c 402653184 | dd of=" + d + "/card.img bs=4M seek=32 conv=notrunc status=none") &&
      sh("gzip -1 -c " + d + "/card.img > " + d + "/card.img.gz") &&
      sh("head -c " + std::to_string(kDownloadBytes) + " /dev/urandom > " + d + "/srv/dl.wic.gz");
  if (!made) {
    std::fprintf(stderr, "cannot make the benchmark's files (sfdisk, mkfs.vfat, gzip)\n");
    return 2;
  }
  if (::geteuid() == 0 && sh("truncate -s 576M " + d + "/card.dev")) g_card = out_of("losetup -f --show " + d + "/card.dev 2>/dev/null");
  if (g_card.empty()) std::printf("note: no loop device (needs root): the card goals are left out\n");
  disks::set_test_cards({g_card});

  // The file server prints its port once it listens.
  const std::string server_out = d + "/server.out";
  sh("/usr/bin/python3 " + src + "/sim/files/file_server.py --root " + d + "/srv --cert-dir " + d +
     "/certs > " + server_out + " 2>&1 & echo $! > " + d + "/server.pid");
  std::string port;
  for (int i = 0; i < 200 && port.empty(); ++i) {
    port = out_of("sed -n 's/.*ready port=\\([0-9]*\\).*/\\1/p' " + server_out);
    if (port.empty()) ::usleep(50'000);
  }
  g_ca = d + "/certs/ca.pem";
  ::setenv("SSL_CERT_FILE", g_ca.c_str(), 1);
  g_url = "https://127.0.0.1:" + port + "/dl.wic.gz";

  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();

  sh("kill $(cat " + d + "/server.pid) 2>/dev/null");
  if (!g_card.empty()) sh("losetup -d " + g_card);
  fs::remove_all(g_dir);

  namespace hb = halvora::bench;
  // At least 0.9 of the floor's throughput: our time at most 1/0.9 of its time.
  const double goal = 1.0 / 0.9;
  bool all = true;
  std::printf("\nRatios of our time to the floor's per pair (order alternating):\n");
  if (!g_card.empty()) {
    all &= hb::report_goal("gateway_card_raw", "card write + read-back, 512 MiB raw / dd oflag=direct conv=fsync + dd iflag=direct",
                           hb::spread(g_raw), goal);
    all &= hb::report_goal("gateway_card_gzip", "card write + read-back, 512 MiB from gzip / zcat | dd + dd iflag=direct",
                           hb::spread(g_gz), goal);
  }
  all &= hb::report_goal("gateway_download",
                         "image download, 145,856,798 bytes / libcurl + SHA-256 + file write + fsync",
                         hb::spread(g_download), goal);
  const auto tool = hb::spread(g_download_tool);
  std::printf("(information) image download / curl -o (no digest, no flush): min %.2f median %.2f max %.2f over %zu rounds\n",
              tool.min, tool.median, tool.max, tool.n);
  all &= hb::report_goal("gateway_cache_hash", "cache check hash / bare read loop + OpenSSL EVP SHA-256", hb::spread(g_hash), goal);
  return all ? 0 : 1;
}
