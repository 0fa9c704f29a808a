// Encoder of the compact command record.
#include "proto/controller_lora.hpp"

namespace halvora::proto {

namespace {
// Turns one command into the compact record in two steps: a visitor picks the opcode and spreads
// the command's values over a, b and c, then a common tail checks them and writes the bytes. The
// visitor fills this struct by position, so the order here must match its initialisers; c stands
// before the 16-bit b, although b comes first in the record. A command that leaves ok out has no
// range limit here.
struct Fields {
  std::uint8_t opcode = 0, a = 0, c = 0;
  std::uint16_t b = 0;
  std::uint32_t token = 0;
  bool ok = true;
};

template <class... F>
struct Overload : F... { using F::operator()...; };
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

// Two closed ranges: 4 and 10 pass, 11 to 15 do not, 16 and 19 pass again.
bool is_local_auto_config_key(std::uint64_t key) { return (key >= 4 && key <= 10) || (key >= 16 && key <= 19); }

WireResult<CompactFrame> encode_compact_command(const CompactCommand& command) {
  using namespace compact;
  Fields f = std::visit(
      Overload{
          [](const OutputOn& x) { return Fields{0x00, x.channel, 0, 0, x.token, x.channel <= 3}; },
          [](const OutputOff& x) { return Fields{0x01, x.channel, 0, 0, x.token, x.channel <= 3}; },
          [](const OutputPulse& x) {
            return Fields{0x02, x.channel, x.polarity, x.duration_ms, x.token, x.channel <= 3};
          },
          [](const OutputLevel& x) {
            return Fields{0x03, x.channel, x.level, 0, x.token, x.channel <= 3 && x.level <= 100};
          },
          [](const ModeSet& x) { return Fields{0x04, 0, x.mode, 0, x.token}; },
          [](const Rs485RoleSet& x) { return Fields{0x0E, x.role, 0, 0, x.token}; },
          [](const SetTime& x) {
            // Bytes 1 to 4 carry the epoch; spread it over a, b and c.
            return Fields{0x13, std::uint8_t(x.epoch), std::uint8_t(x.epoch >> 24), std::uint16_t(x.epoch >> 8),
                          x.token};
          },
          [](const LeakConfigSet& x) { return Fields{0x0F, x.enabled, 0, 0, x.token}; },
          [](const InputConfigSet& x) { return Fields{0x1A, x.input, 0, 0, x.token, x.input <= 15}; },
          [](const OutputBindSet& x) { return Fields{0x1E, x.channel, 0, x.point_id, x.token, x.channel <= 3}; },
          [](const OutletSwitch& x) { return Fields{0x1B, x.on, 0, x.index, x.token, x.index <= 7}; },
          [](const OutletWrite& x) {
            // Bytes beyond count go out as zero: with count 1, whatever data1 holds is dropped.
            std::uint8_t d0 = x.count >= 1 ? x.data0 : 0, d1 = x.count >= 2 ? x.data1 : 0;
            // The index takes the high four bits and the count the low four: index 3 with count 2
            // gives 0x32. The limits tested below keep the two from running into each other.
            return Fields{0x1C, std::uint8_t(x.count + x.index * 16), d1, std::uint16_t(x.key | (d0 << 8)), x.token,
                          x.count <= 2 && x.index <= 7};
          },
          [](const OutletRead& x) { return Fields{0x1D, x.index, 0, 0, x.token, x.index <= 7}; },
          [](const BleAdvPolicySet& x) { return Fields{0x1F, x.policy, 0, 0, x.token}; },
          [](const LocalAutoConfigSet& x) {
            return Fields{0x28, x.channel, x.key, x.value, x.token, x.channel <= 3 && is_local_auto_config_key(x.key)};
          },
      },
      command);
  // Ranges are judged after the visit, so a command out of range has its fields packed but no
  // frame is returned.
  if (!f.ok || f.token == 0) return fail(WireError(wire::InvalidValue{}));
  CompactFrame out{};
  out[0] = f.opcode;
  out[1] = f.a;
  store_u16(&out[2], f.b);
  out[4] = f.c;
  store_u32(&out[5], f.token);
  return out;
}

}  // namespace halvora::proto
