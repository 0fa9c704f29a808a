// Wired frame encode and decode of a 1024-byte body against the floor of the same work: a bare
// OpenSSL ChaCha20-Poly1305 seal and open of the same bytes. Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "proto/controller_wired_app.hpp"

namespace {

using namespace halvora::proto;

constexpr std::size_t kBody = 1024;

const EVP_CIPHER* cipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return c;
}

bool seal(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad, std::uint8_t* buf,
          std::size_t len, std::uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = EVP_EncryptInit_ex2(ctx, cipher(), key, nonce, nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &n, aad, 20) == 1 && EVP_EncryptUpdate(ctx, buf, &n, buf, int(len)) == 1 &&
            EVP_EncryptFinal_ex(ctx, buf + len, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool open(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* aad, std::uint8_t* buf,
          std::size_t len, std::uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = EVP_DecryptInit_ex2(ctx, cipher(), key, nonce, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, aad, 20) == 1 && EVP_DecryptUpdate(ctx, buf, &n, buf, int(len)) == 1 &&
            EVP_DecryptFinal_ex(ctx, buf + len, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

LinkKeys session_keys() {
  std::array<std::uint8_t, 16> link{};
  for (std::size_t i = 0; i < link.size(); ++i) link[i] = std::uint8_t(i + 1);
  std::array<std::uint8_t, 32> hello{};
  hello.fill(7);
  return derive_session_keys(link, hello, 5).value();
}

std::vector<std::uint8_t> body_bytes() {
  std::vector<std::uint8_t> b(kBody);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t(i * 13);
  return b;
}

// A controller response carrying the body, sealed under the device response key, without delimiter.
std::vector<std::uint8_t> response_frame(const LinkKeys& keys, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> plain(20 + body.size() + 16);
  std::uint8_t h[20] = {0x48, 0x56, 1, 2, 0x10, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0,
                        std::uint8_t(body.size()), std::uint8_t(body.size() >> 8)};
  std::copy(h, h + 20, plain.begin());
  std::copy(body.begin(), body.end(), plain.begin() + 20);
  seal(keys.device_response.data(), plain.data() + 6, plain.data(), plain.data() + 20, body.size(),
       plain.data() + 20 + body.size());
  std::vector<std::uint8_t> out(plain.size() + plain.size() / 254 + 2);
  out.resize(cobs_encode(plain, out.data()));
  return out;
}

void BM_WiredFrameEncodeDecode(benchmark::State& state) {
  const LinkKeys keys = session_keys();
  const auto body = body_bytes();
  const auto response = response_frame(keys, body);
  std::array<std::uint8_t, kWiredMaxPlain> scratch;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto frame = encode_wired_frame(keys, {1, 0x10, 0, 1, ++counter}, body);
    auto decoded = decode_wired_frame(keys, response, scratch);
    if (!frame.ok() || !decoded.ok()) state.SkipWithError("wired frame failed");
    benchmark::DoNotOptimize(frame->data());
    benchmark::DoNotOptimize(decoded->body.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 2 * kBody);
}

void BM_BareAeadSealOpen(benchmark::State& state) {
  const LinkKeys keys = session_keys();
  const auto body = body_bytes();
  std::vector<std::uint8_t> buf(20 + kBody + 16);
  std::uint8_t header[20] = {};
  for (auto _ : state) {
    std::copy(body.begin(), body.end(), buf.begin() + 20);
    bool ok = seal(keys.host_to_device.data(), header + 6, header, buf.data() + 20, kBody, buf.data() + 20 + kBody) &&
              open(keys.host_to_device.data(), header + 6, header, buf.data() + 20, kBody, buf.data() + 20 + kBody);
    if (!ok) state.SkipWithError("AEAD failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 2 * kBody);
}

BENCHMARK(BM_WiredFrameEncodeDecode);
BENCHMARK(BM_BareAeadSealOpen);

// Keeps each benchmark's time per iteration so the ratio can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = reporter.time("BM_WiredFrameEncodeDecode"), floor = reporter.time("BM_BareAeadSealOpen");
  if (ours > 0 && floor > 0) std::printf("wired frame / bare AEAD ratio: %.3f (target at most 1.3)\n", ours / floor);
  benchmark::Shutdown();
  return 0;
}
