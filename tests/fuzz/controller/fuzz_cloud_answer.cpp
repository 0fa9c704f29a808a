// Fuzzes the readers of the cloud's answers (link proof and claim) and of the access token. The
// first byte picks the HTTP status.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/controller/cloud_calls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvora::core::controller;
  if (size == 0) return 0;
  const unsigned status = 100 + data[0] * 2;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto proof = decode_proof_answer(status, body);
  if (!proof && proof.error().message().empty()) __builtin_trap();
  (void)decode_claim_answer(status, body);
  if (auto user = user_id_from_access_token(body); user && user->empty()) __builtin_trap();
  if (auto bytes = decode_base64_standard(body); bytes && decode_base64_standard(encode_base64_standard(*bytes)) != bytes)
    __builtin_trap();
  return 0;
}
