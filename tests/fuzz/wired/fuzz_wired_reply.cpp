// Fuzzes the reply reader and the exchange behind it: the input is everything the port delivers
// after a request (with the retry's share after a time-out), read through the session's keys.
#include <cstddef>
#include <cstdint>

#include "core/wired/wired_link.hpp"
#include "tests/support/fake_serial_port.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvora::core::wired;
  halvora::core::wired::WiredLink link;
  auto port = std::make_unique<halvora::test::FakePort>();
  auto* fake = port.get();
  // The first byte splits the input between the first attempt and the retry.
  std::size_t split = size ? std::size_t(data[0]) * size / 256 : 0;
  const std::uint8_t* rest = size ? data + 1 : data;
  std::size_t n = size ? size - 1 : 0;
  split = split > n ? n : split;
  fake->replies.emplace_back(rest, rest + split);
  fake->replies.emplace_back(rest + split, rest + n);
  link.port = std::move(port);
  link.session_id = 0x01020304;
  link.next_counter = 2;
  halvora::proto::LinkKeys keys;
  keys.session = true;
  keys.host_to_device.fill(0x11);
  keys.device_response.fill(0x22);
  link.cipher = halvora::proto::WiredCipher(keys);
  auto r = wired_exchange(link, 0x03, {});
  if (link.next_counter != 3) __builtin_trap();
  if (fake->writes.empty() || fake->writes.size() > 2) __builtin_trap();
  if (fake->writes.size() == 2 && fake->writes[0] != fake->writes[1]) __builtin_trap();
  if (!r.ok() && r.error().message().empty()) __builtin_trap();
  return 0;
}
