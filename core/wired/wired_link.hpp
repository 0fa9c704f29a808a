// One request and its reply over an authenticated USB-RS485 link: numbering, framing, the single
// retry, reading the reply frame and sorting failures into session-invalid and the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "platform/serial/serial_port.hpp"
#include "proto/controller_wired_app.hpp"
#include "proto/device/core_error.hpp"

namespace halvora::core::wired {

using namespace std::chrono_literals;

inline constexpr std::uint32_t kWiredBaudRate = 115200;
inline constexpr std::chrono::seconds kPortTimeout = 2s;
inline constexpr std::size_t kReplyFrameLimit = proto::kWiredMaxCobs;  // 1065 bytes before the delimiter
inline constexpr std::string_view kSessionInvalidPrefix = "USB-RS485 session invalid: ";

// Real waits are the named durations times this factor (1 in the program); texts keep the nominal ones.
void set_time_scale_for_tests(double factor);
std::chrono::nanoseconds scaled(std::chrono::nanoseconds nominal);

template <class T>
using WiredResult = Result<T, CoreError>;
// Success without a value (CoreError has no empty state, so Result<void, CoreError> cannot hold it).
using WiredStatus = Result<std::monostate, CoreError>;

// A buffer of proto::kWiredMaxPlain bytes as the frame decoder's scratch (it holds the plaintext).
std::span<std::uint8_t, proto::kWiredMaxPlain> plain_span(SecretBytes& scratch);

CoreError invalid_packet(std::string text);
CoreError config_error(std::string text);
// An InvalidPacket whose text starts with the session-invalid prefix.
CoreError session_invalid(std::string_view text);
bool is_session_invalid(const CoreError& error);

// What a wired command names.
struct WiredTarget {
  std::string port_name;
  std::string device_id;
  std::uint64_t serial = 0;
  std::uint32_t baud_rate = 0;

  bool operator==(const WiredTarget&) const = default;
};

// An authenticated link: the open port, the next request counter, the session id and the session's
// keys, each set into its cipher context once.
struct WiredLink {
  std::unique_ptr<platform::serial::Port> port;
  std::uint64_t next_counter = 1;
  std::uint32_t session_id = 0;
  proto::WiredCipher cipher;
};

// Closes the port and frees the cipher contexts (which wipes the keys).
void close_wired_link(WiredLink& link);

// Sets the port's read and write time-out; a refusal is session-invalid.
WiredStatus set_wired_timeout(WiredLink& link, std::chrono::nanoseconds timeout);

// Sends one request with the link's next counter and answers the reply body.
WiredResult<std::vector<std::uint8_t>> wired_exchange(WiredLink& link, std::uint8_t opcode,
                                                      std::span<const std::uint8_t> body);

// One frame out, its reply frame back (without the delimiter); one retry of the same bytes.
WiredResult<std::vector<std::uint8_t>> send_wired_request(platform::serial::Port& port,
                                                          std::span<const std::uint8_t> frame);

struct Attempt {
  enum class Outcome { Reply, Retryable, Final } outcome = Outcome::Final;
  std::vector<std::uint8_t> reply;
  std::optional<CoreError> error;
};
Attempt attempt_wired_request(bool retry, platform::serial::Port& port, std::span<const std::uint8_t> frame);

// The error of a non-zero reply status.
CoreError map_wired_status(std::uint8_t status);

}  // namespace halvora::core::wired
