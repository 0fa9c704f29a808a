// Wired frame encode and decode of a 1024-byte body against the floor of the same work: a bare
// OpenSSL ChaCha20-Poly1305 seal and open of the same bytes. The paired benchmark interleaves blocks
// of the two, alternating which goes first, and reports the spread of the per-block ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "proto/controller_wired_app.hpp"
#include "tests/bench/bench_goal.hpp"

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

// One encode of a command frame and one decode of a response frame, as a session does per exchange
// (with the cipher contexts it keeps for its keys).
struct WiredWork {
  LinkKeys keys = session_keys();
  WiredCipher cipher{keys};
  std::vector<std::uint8_t> body = body_bytes();
  std::vector<std::uint8_t> response = response_frame(keys, body);
  std::array<std::uint8_t, kWiredMaxPlain> scratch;
  std::uint64_t counter = 0;
  bool operator()() {
    auto frame = encode_wired_frame(cipher, {1, 0x10, 0, 1, ++counter}, body);
    auto decoded = decode_wired_frame(cipher, response, scratch);
    if (!frame.ok() || !decoded.ok()) return false;
    benchmark::DoNotOptimize(frame->data());
    benchmark::DoNotOptimize(decoded->body.data());
    return true;
  }
};

// The floor: a seal and an open of the same bytes.
struct BareWork {
  LinkKeys keys = session_keys();
  std::vector<std::uint8_t> body = body_bytes();
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(20 + kBody + 16);
  std::uint8_t header[20] = {};
  bool operator()() {
    std::copy(body.begin(), body.end(), buf.begin() + 20);
    bool ok = seal(keys.host_to_device.data(), header + 6, header, buf.data() + 20, kBody, buf.data() + 20 + kBody) &&
              open(keys.host_to_device.data(), header + 6, header, buf.data() + 20, kBody, buf.data() + 20 + kBody);
    benchmark::DoNotOptimize(buf.data());
    return ok;
  }
};

void BM_WiredFrameEncodeDecode(benchmark::State& state) {
  WiredWork work;
  for (auto _ : state)
    if (!work()) state.SkipWithError("wired frame failed");
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 2 * kBody);
}

void BM_BareAeadSealOpen(benchmark::State& state) {
  BareWork work;
  for (auto _ : state)
    if (!work()) state.SkipWithError("AEAD failed");
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 2 * kBody);
}

BENCHMARK(BM_WiredFrameEncodeDecode);
BENCHMARK(BM_BareAeadSealOpen);

// Blocks of exchanges, the wired frame and the bare AEAD in turn; the ratio of each pair of blocks.
void BM_WiredFrameVersusBareAead(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBlock = 2000;
  WiredWork wired;
  BareWork bare;
  auto block = [](auto& work) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i)
      if (!work()) return -1.0;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  block(wired);
  block(bare);
  std::vector<double> ratios;
  const int rounds = halvora::bench::rounds(21);
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      double w, b;
      if (r % 2 == 0) {
        w = block(wired);
        b = block(bare);
      } else {
        b = block(bare);
        w = block(wired);
      }
      if (w < 0 || b < 0) {
        state.SkipWithError("a frame failed");
        return;
      }
      ratios.push_back(w / b);
    }
  }
  const auto s = halvora::bench::spread(ratios);
  state.counters["ratio_median"] = s.median;
  halvora::bench::report_goal("wired_frame", "wired frame encode+decode / bare AEAD seal+open", s, 1.3);
}
BENCHMARK(BM_WiredFrameVersusBareAead)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
