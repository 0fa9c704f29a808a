// The read-only wired work behind the probe, device information, status and disconnect commands.
// Each runs on a blocking thread with the session cache's lock held by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <nlohmann/json.hpp>

#include "core/wired/wired_session.hpp"

namespace halvora::core::wired {

inline constexpr std::size_t kStatusBodySize = 21;

struct WiredChannelStatus {
  std::uint8_t state = 0;  // 0 unknown, 1 off, 2 on, 3 open, 4 closed
  std::uint8_t fault = 0;  // 0 to 15
  std::uint8_t level_pct = 0;
  std::uint16_t current_ma = 0;
};

struct WiredStatusBody {
  std::uint8_t device_fault = 0;
  std::array<WiredChannelStatus, 4> channels{};
};

// At least 21 bytes; bytes after the 21st are ignored.
proto::WireResult<WiredStatusBody> decode_wired_status(std::span<const std::uint8_t> body);
std::string_view channel_state_name(std::uint8_t code);
std::string_view fault_name(std::uint8_t code);

nlohmann::ordered_json status_json(const WiredStatusBody& status);
nlohmann::ordered_json device_info_json(const protocol::ControllerDeviceInfo& info);

using Cache = std::shared_ptr<WiredSession>;

WiredResult<nlohmann::ordered_json> run_probe(Cache& cache, const WiredTarget& target);
WiredResult<nlohmann::ordered_json> run_read_device_info(Cache& cache, const WiredTarget& target);
WiredResult<nlohmann::ordered_json> run_read_status(Cache& cache, const WiredTarget& target);
void run_disconnect(Cache& cache, const WiredTarget& target);

// The cache rule around one piece of work on the cached link: reuse or open, run, and drop the
// session when the work ends session-invalid. Later wired work (commands, firmware) uses it too.
template <class F>
auto with_cached_link(Cache& cache, const WiredTarget& target, F&& work) -> decltype(work(std::declval<WiredLink&>())) {
  auto session = cached_session(cache, target);
  if (!session) return fail(std::move(session).error());
  auto result = work((*session)->link);
  if (!result) settle_cache(cache, result.error());
  return result;
}

}  // namespace halvora::core::wired
