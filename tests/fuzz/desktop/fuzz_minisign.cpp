// Fuzzes the minisign public-key and signature parsers and the signature check. The first byte
// chooses what the rest is: a key file, a signature file (both handed over base64-encoded, as the
// build configuration and the manifest carry them), or base64 text given to both parsers as is.
// A signature file is also checked against a fixed key and package, so that inputs derived from the
// seeds reach the Ed25519 checks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/updater/minisign.hpp"

namespace {

namespace up = halvora::desktop::updater;

// The key that signed the seeds' signatures (a throw-away key of the fuzz corpus).
constexpr std::string_view kSeedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDcwNjA1MDQwMzAyMDEwMEZGClJXVC9BUUlEQkFVR0J3T2hC"
    "Ny96emhDK0hYRGRHT2RMd0psbjVOWXdtNlVOWHgzY2htUVNWVEc0Cg==";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string raw(reinterpret_cast<const char*>(rest.data()), rest.size());

  // Standard base64 round-trips every byte string.
  const std::string encoded = up::base64_encode(rest);
  auto decoded = up::base64_decode(encoded);
  if (!decoded || *decoded != raw) __builtin_trap();

  static const auto seed_key = up::parse_public_key(kSeedKey);
  if (!seed_key.ok()) __builtin_trap();
  static const std::vector<std::uint8_t> package = {'p', 'a', 'c', 'k', 'a', 'g', 'e', '\n'};

  auto check = [&](std::string_view text) {
    auto key = up::parse_public_key(text);
    auto sig = up::parse_signature(text);
    if (key.ok() && sig.ok()) (void)up::verify_signature(*key, *sig, package);
    if (sig.ok()) (void)up::verify_signature(*seed_key, *sig, package);
  };
  switch (mode) {
    case 0:
    case 1: check(encoded); break;
    default: check(raw); break;
  }
  return 0;
}
