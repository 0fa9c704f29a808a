// The time-outs of the BLE foundation, and the one knob that lets tests run them faster.
#pragma once

#include <chrono>

namespace halvora::core::ble {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kAdapterListTimeout = 10s;
inline constexpr std::chrono::seconds kStopScanTimeout = 10s;
inline constexpr std::chrono::seconds kScanStepTimeout = 10s;  // subscribe, start, stop, list
inline constexpr std::chrono::seconds kPropertiesReadTimeout = 3s;
inline constexpr std::size_t kMaxPropertyReadsInFlight = 16;
inline constexpr std::chrono::seconds kPeripheralListTimeout = 10s;
inline constexpr std::chrono::seconds kConnectAttemptTimeout = 20s;
inline constexpr std::chrono::seconds kConnectCancelTimeout = 3s;
inline constexpr std::chrono::milliseconds kBackoffInitial = 500ms;
inline constexpr std::chrono::seconds kBackoffMax = 60s;
inline constexpr std::chrono::seconds kServiceDiscoveryTimeout = 10s;
inline constexpr std::chrono::seconds kConnectedCheckTimeout = 10s;
inline constexpr std::chrono::seconds kDisconnectTimeout = 10s;
inline constexpr std::chrono::seconds kGattTimeout = 10s;
inline constexpr std::chrono::seconds kRadioLeaseWait = 30s;
inline constexpr std::chrono::milliseconds kLeasePollInterval = 50ms;

// Real waits are the named durations times this factor (1 in the program). Tests shrink it so that
// a 20 s time-out passes in a fraction of a second; texts keep naming the nominal durations.
void set_time_scale_for_tests(double factor);
std::chrono::nanoseconds scaled(std::chrono::nanoseconds nominal);

}  // namespace halvora::core::ble
