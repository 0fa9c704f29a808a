// Under which IPv4 addresses this computer can be reached on the local network.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvora::desktop {

using Ipv4 = std::array<std::uint8_t, 4>;

// Not 0.0.0.0, broadcast, loopback, link-local or multicast.
bool is_usable_lan_ipv4(const Ipv4& a);

// The two sources, as seams for tests: the local address that the route towards a far private
// address would use, and the addresses that this computer's host name resolves to (in resolver
// order, IPv4 only).
struct LanAddressSources {
  std::function<std::optional<Ipv4>()> outbound;
  std::function<std::vector<Ipv4>()> host_name;
};

LanAddressSources system_lan_address_sources();

// The outbound address first, then the host-name addresses; only usable ones, none twice.
std::vector<std::string> collect_lan_ipv4_addresses(const LanAddressSources& sources);

std::string ipv4_text(const Ipv4& a);

}  // namespace halvora::desktop
