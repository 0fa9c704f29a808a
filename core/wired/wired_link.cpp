// The wired request exchange.
#include "core/wired/wired_link.hpp"

#include <atomic>
#include <limits>

#include "base/secret.hpp"

namespace halvora::core::wired {

namespace {
// Carries one request and its reply over the serial port. wired_exchange numbers and encodes the
// request, send_wired_request tries it at most twice, and the reply is decoded and matched to its
// request before its status is read. Errors that put the session in doubt carry a fixed text
// prefix, by which is_session_invalid later tells them from the rest. The time factor is shared by
// the whole process and atomic, so one thread may set it while another reads it.
std::atomic<double> g_time_scale{1.0};
}  // namespace

// Zero, a negative factor and NaN all fall back to 1.
void set_time_scale_for_tests(double factor) { g_time_scale = factor > 0 ? factor : 1.0; }

// Fractions of a nanosecond are cut off; 2 s at a factor of 0.25 gives 500 ms.
std::chrono::nanoseconds scaled(std::chrono::nanoseconds nominal) {
  return std::chrono::nanoseconds(std::int64_t(double(nominal.count()) * g_time_scale.load()));
}

// The size is not checked here: scratch must hold at least kWiredMaxPlain bytes.
std::span<std::uint8_t, proto::kWiredMaxPlain> plain_span(SecretBytes& scratch) {
  return std::span<std::uint8_t, proto::kWiredMaxPlain>(scratch.data(), proto::kWiredMaxPlain);
}

CoreError invalid_packet(std::string text) { return CoreError(CoreError::InvalidPacket{std::move(text)}); }
CoreError config_error(std::string text) { return CoreError(CoreError::Config{std::move(text)}); }

CoreError session_invalid(std::string_view text) {
  return invalid_packet(std::string(kSessionInvalidPrefix) + std::string(text));
}

// The prefix is the only mark of this class of error, so text put in front of it would make the
// error look like an ordinary one.
bool is_session_invalid(const CoreError& error) {
  auto* p = std::get_if<CoreError::InvalidPacket>(&error.kind);
  return p != nullptr && p->text.size() >= kSessionInvalidPrefix.size() &&
         std::string_view(p->text).substr(0, kSessionInvalidPrefix.size()) == kSessionInvalidPrefix;
}

void close_wired_link(WiredLink& link) {
  // With the port gone, wired_exchange and set_wired_timeout refuse the link until it gets a new
  // one.
  link.port.reset();
  link.cipher.clear();
}

WiredStatus set_wired_timeout(WiredLink& link, std::chrono::nanoseconds timeout) {
  if (!link.port) return fail(session_invalid("cannot set USB-RS485 I/O timeout: the port is closed"));
  if (auto ok = link.port->set_timeout(timeout); !ok)
    return fail(session_invalid("cannot set USB-RS485 I/O timeout: " + ok.error()));
  return std::monostate{};
}

CoreError map_wired_status(std::uint8_t status) {
  // Only 2 and 3 condemn the session; the others refuse this request and leave the session as it
  // is. Codes without a case, such as 1 or 9, end in the default.
  switch (status) {
    case 2: return session_invalid("the controller rejected this device link key");
    case 3: return session_invalid("the controller rejected a repeated request id");
    case 4: return invalid_packet("the controller is busy with another wired request");
    case 5: return invalid_packet("the controller firmware does not support this wired operation");
    case 6:
      return invalid_packet(
          "the controller RS-485 port is assigned to Modbus or BACnet; select USB app mode first");
    case 7: return invalid_packet("the controller rejected the requested operation");
    case 8: return invalid_packet("the controller failed while processing the wired request");
    default: return invalid_packet("the controller rejected the wired request format");
  }
}

Attempt attempt_wired_request(bool retry, platform::serial::Port& port, std::span<const std::uint8_t> frame) {
  Attempt a;
  auto failed = [&a](Attempt::Outcome outcome, CoreError error) {
    a.outcome = outcome;
    a.error = std::move(error);
    return std::move(a);
  };
  // The first try may have left part of a reply, or a late one, in the input, and it would be read
  // as the answer to the second.
  if (retry) {
    if (auto ok = port.clear_input(); !ok)
      return failed(Attempt::Outcome::Final, session_invalid("cannot clear adapter input before retry: " + ok.error()));
  }
  if (auto ok = port.write_all(frame); !ok)
    return failed(Attempt::Outcome::Retryable, session_invalid("cannot write request: " + ok.error()));
  if (auto ok = port.flush(); !ok)
    return failed(Attempt::Outcome::Retryable, session_invalid("cannot flush request: " + ok.error()));
  std::vector<std::uint8_t> buf;
  buf.reserve(128);
  for (;;) {
    auto byte = port.read_byte();
    // Bytes collected so far are dropped with the attempt; half a frame is never handed on.
    if (!byte)
      return failed(Attempt::Outcome::Retryable,
                    session_invalid("reply ended before its frame delimiter: " + byte.error()));
    if (*byte == 0x00) {
      if (buf.empty()) continue;  // leading delimiters
      a.outcome = Attempt::Outcome::Reply;
      a.reply = std::move(buf);
      return a;
    }
    // Tested before the byte is added, so 1065 bytes followed by the delimiter pass and a 1066th
    // non-zero byte fails.
    if (buf.size() >= kReplyFrameLimit)
      return failed(Attempt::Outcome::Final, session_invalid("reply exceeds the protocol frame limit"));
    buf.push_back(*byte);
  }
}

WiredResult<std::vector<std::uint8_t>> send_wired_request(platform::serial::Port& port,
                                                          std::span<const std::uint8_t> frame) {
  auto first = attempt_wired_request(false, port, frame);
  if (first.outcome == Attempt::Outcome::Reply) return std::move(first.reply);
  if (first.outcome == Attempt::Outcome::Final) return fail(std::move(*first.error));
  // The same encoded frame goes out again, so the retry repeats the request id and uses up no new
  // counter. If it fails too, its error is returned, even a retryable one.
  auto second = attempt_wired_request(true, port, frame);
  if (second.outcome == Attempt::Outcome::Reply) return std::move(second.reply);
  return fail(std::move(*second.error));
}

WiredResult<std::vector<std::uint8_t>> wired_exchange(WiredLink& link, std::uint8_t opcode,
                                                      std::span<const std::uint8_t> body) {
  if (link.next_counter == std::numeric_limits<std::uint64_t>::max())
    return fail(session_invalid("request id is exhausted; reconnect the adapter"));
  if (!link.port) return fail(session_invalid("cannot write request: the port is closed"));
  // The number is spent before encoding and sending, so a request that fails is not followed by
  // another with the same counter.
  const std::uint64_t counter = link.next_counter++;
  proto::WiredHeader header;
  header.frame_type = std::uint8_t(proto::WiredFrameType::Request);
  header.opcode = opcode;
  header.status = 0;
  header.session_id = link.session_id;
  header.counter = counter;
  auto frame = proto::encode_wired_frame(link.cipher, header, body);
  if (!frame) return fail(invalid_packet(frame.error()));
  auto reply = send_wired_request(*link.port, *frame);
  if (!reply) return fail(std::move(reply).error());
  // The decrypted reply is wiped when the buffer goes, whichever way this returns.
  SecretBytes scratch(proto::kWiredMaxPlain);
  auto decoded = proto::decode_wired_frame(link.cipher, *reply, plain_span(scratch));
  if (!decoded) return fail(session_invalid("invalid packet: " + decoded.error()));
  const auto& h = decoded->header;
  // Matched before the status is read, so that the status of a reply to some other request is not
  // taken for this one's.
  if (h.frame_type != std::uint8_t(proto::WiredFrameType::Response) || h.opcode != opcode ||
      h.session_id != link.session_id || h.counter != counter)
    return fail(session_invalid("reply does not correlate to its request"));
  if (h.status != 0) return fail(map_wired_status(h.status));
  // Copied out because the scratch buffer holding the plaintext ends with this call.
  return std::vector<std::uint8_t>(decoded->body.begin(), decoded->body.end());
}

}  // namespace halvora::core::wired
