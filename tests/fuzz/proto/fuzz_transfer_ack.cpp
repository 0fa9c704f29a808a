// Fuzzes the transfer acknowledgement and DATA frame decoders.
#include <cstddef>
#include <cstdint>

#include "protocol/controller_transfer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvora::protocol;
  std::span<const std::uint8_t> in(data, size);
  if (auto ack = decode_transfer_ack(in); ack.ok()) {
    if (size != 8 || ack_status_name(ack->status) == "unknown") __builtin_trap();
  }
  if (auto d = decode_transfer_data(in); d.ok()) {
    if (d->offset + d->piece.size() > kMaxTransferBody) __builtin_trap();
  }
  return 0;
}
