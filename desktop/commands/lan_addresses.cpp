/*
 * Collects the IPv4 addresses under which this computer may be reached on the local network. One
 * source asks the system which address it would send from, the other resolves the host name; the
 * collector calls them in that order, drops unusable addresses and repeats, and returns text. The
 * sources are passed in as functions, so the collector itself touches no network. A source that
 * fails adds nothing, so the result can be an empty list but not an error.
 */
#include "desktop/commands/lan_addresses.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/text.hpp"
#include "desktop/commands/commands.hpp"

namespace halvora::desktop {

namespace {

// Connecting a UDP socket sends nothing; it only makes the system pick the route and source address.
constexpr const char* kProbeAddress = "10.254.254.254";
constexpr std::uint16_t kProbePort = 9;

// s_addr is in network byte order, so a plain copy puts the first octet at index 0 on any machine.
Ipv4 from_in_addr(const in_addr& a) {
  Ipv4 out;
  std::memcpy(out.data(), &a.s_addr, 4);
  return out;
}

std::optional<Ipv4> outbound_address() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<Ipv4> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kProbePort);
  ::inet_pton(AF_INET, kProbeAddress, &to.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The order matters: until connect has picked a route, getsockname would report 0.0.0.0. The
  // first step to fail ends the chain and leaves the result empty.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    result = from_in_addr(local.sin_addr);
  }
  ::close(fd);
  return result;
}

// The name the "hostname" tool would print, without starting a process for it.
std::string host_name() {
  // The zeroed buffer and the size less one keep a final zero even if the name is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

std::vector<Ipv4> host_name_addresses() {
  std::string name = trim_ascii_space(host_name());
  if (name.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from repeating each address for every type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), "0", &hints, &res) != 0) return {};
  std::vector<Ipv4> out;
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    out.push_back(from_in_addr(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr));
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

// Refuses the unspecified, broadcast, loopback, link-local and multicast addresses. Private ranges
// are not required, so a public address passes too.
bool is_usable_lan_ipv4(const Ipv4& a) {
  if (a == Ipv4{0, 0, 0, 0} || a == Ipv4{255, 255, 255, 255}) return false;
  if (a[0] == 127) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  if (a[0] >= 224 && a[0] <= 239) return false;
  return true;
}

std::string ipv4_text(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

LanAddressSources system_lan_address_sources() { return {outbound_address, host_name_addresses}; }

std::vector<std::string> collect_lan_ipv4_addresses(const LanAddressSources& sources) {
  std::vector<std::string> out;
  auto add = [&](const Ipv4& a) {
    if (!is_usable_lan_ipv4(a)) return;
    auto text = ipv4_text(a);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  if (sources.outbound) {
    if (auto a = sources.outbound()) add(*a);
  }
  if (sources.host_name) {
    for (const auto& a : sources.host_name()) add(a);
  }
  return out;
}

namespace commands {
Reply lan_ipv4_addresses(const Invocation&) {
  return Json(collect_lan_ipv4_addresses(system_lan_address_sources()));
}
}  // namespace commands

}  // namespace halvora::desktop
