// The authenticated wired session: the link key from the credential store, the hello and its
// confirmation, the device information and the identity check, and the one cached session.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/wired/wired_link.hpp"
#include "proto/controller_wired_body.hpp"
#include "protocol/controller_identity.hpp"

namespace halvora::core::wired {

inline constexpr std::string_view kLinkKeyService = "app.halvora.desktop.qel-link-key";

// 16 key bytes, wiped when dropped.
struct LinkKey {
  std::array<std::uint8_t, proto::kLinkKeySize> bytes{};
  LinkKey() = default;
  LinkKey(const LinkKey&) = default;
  LinkKey& operator=(const LinkKey&) = default;
  ~LinkKey();
};

// A target and its open link, as the cache keeps it. Dropping it closes the port and wipes the keys.
struct WiredSession {
  WiredTarget target;
  WiredLink link;
  ~WiredSession();
};

WiredResult<LinkKey> read_link_key(std::uint64_t serial);

WiredResult<WiredLink> session_hello(const std::string& port_name, std::uint32_t baud_rate, const LinkKey& key);

// The controller's record as the device information answer gives it.
protocol::ControllerDeviceInfo device_info_from_wire(const proto::WiredDeviceInfo& info);
std::string hardware_revision_text(std::uint8_t revision);

WiredResult<protocol::ControllerDeviceInfo> read_wired_device_info(WiredLink& link);

WiredResult<WiredLink> open_wired_session(const WiredTarget& target);

// Called with the cache's lock held: reuses the cached session of this very target or opens one.
// An open for the port of a cached session of another target closes that session first (it holds
// the port exclusively); for another port the new session is opened before the old one is closed.
WiredResult<WiredSession*> cached_session(std::shared_ptr<WiredSession>& cache, const WiredTarget& target);

// Empties the cache after a session-invalid error; other errors keep the session.
void settle_cache(std::shared_ptr<WiredSession>& cache, const CoreError& error);

// Closes the cached session only when it belongs to exactly this target.
void close_matching_session(std::shared_ptr<WiredSession>& cache, const WiredTarget& target);

WiredResult<std::uint32_t> check_pending_serial(std::uint64_t serial);

}  // namespace halvora::core::wired
