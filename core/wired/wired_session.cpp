// The wired session and its cache.
#include "core/wired/wired_session.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "base/secret.hpp"
#include "platform/secrets/secret_store.hpp"
#include "proto/device/identity.hpp"

namespace halvora::core::wired {

namespace {

// Sent as byte 0 of the 17-byte hello body, ahead of the 16 challenge bytes.
constexpr std::uint8_t kHelloVersion = 1;

// An empty span also counts as all zero, so a caller that needs bytes has to check the size
// itself.
bool all_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

bool random_bytes(std::uint8_t* out, std::size_t n) { return RAND_bytes(out, int(n)) == 1; }

// Copies sizeof(T) random bytes over out, so T must be trivially copyable. On failure out keeps
// its old value.
template <class T>
bool random_value(T& out) {
  std::uint8_t b[sizeof(T)];
  if (!random_bytes(b, sizeof b)) return false;
  std::memcpy(&out, b, sizeof b);
  return true;
}

// Refuses the empty string as well as white space at either end. Spaces inside pass: "COM 3" is
// accepted, "COM3 " is not.
bool trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  return !s.empty() && !space(s.front()) && !space(s.back());
}

// Only the low four bits count, so a caller can pass a shifted number without masking it.
char upper_hex(unsigned v) { return "0123456789ABCDEF"[v & 15]; }

}  // namespace

LinkKey::~LinkKey() { secure_wipe(bytes.data(), bytes.size()); }

// Runs when the last shared_ptr to the session goes, so resetting the cache closes the port only
// if nobody else holds a copy.
WiredSession::~WiredSession() { close_wired_link(link); }

// Finds the entry by service name and formatted serial, so the key belongs to one controller
// rather than to a port.
WiredResult<LinkKey> read_link_key(std::uint64_t serial) {
  auto account = protocol::format_controller_serial(serial);
  if (!account) return fail(std::move(account).error());
  auto entry = platform::secrets::open_entry(kLinkKeyService, *account);
  if (!entry) return fail(config_error("cannot open the controller link keychain: " + entry.error().text));
  auto secret = platform::secrets::read_secret(*entry);
  if (!secret)
    return fail(config_error("this computer is not linked to " + *account + " for wired control: " +
                             secret.error().text +
                             ". Wired RS-485 is an installer option \xE2\x80\x94 use Bluetooth or the network "
                             "instead, or ask your installer to link this computer to the controller"));
  // The size test also guards the memcpy below, which reads kLinkKeySize bytes whatever the secret
  // holds.
  if (secret->size() != proto::kLinkKeySize || all_zero({secret->data(), secret->size()}))
    return fail(config_error("the saved controller link key is invalid; link the controller again"));
  LinkKey key;
  std::memcpy(key.bytes.data(), secret->data(), key.bytes.size());
  return key;  // the SecretBytes buffer wipes itself
}

// Works in two stages: a hello under keys derived from the link key, then a confirmation under
// session keys derived from both sides' random values. The link is returned only after both
// succeed.
WiredResult<WiredLink> session_hello(const std::string& port_name, std::uint32_t baud_rate, const LinkKey& key) {
  if (baud_rate != kWiredBaudRate)
    return fail(config_error("USB-RS485 baud rate " + std::to_string(baud_rate) + " is not supported"));
  if (port_name.empty() || port_name.size() > 512 || !trimmed(port_name))
    return fail(config_error("USB-RS485 port name is invalid"));
  // Checking the list first lets an unplugged adapter be reported as not connected instead of as a
  // failed open.
  auto listed = platform::serial::port_is_listed(port_name);
  if (!listed) return fail(config_error("cannot enumerate serial adapters: " + listed.error()));
  if (!*listed)
    return fail(config_error("USB-RS485 adapter '" + port_name + "' is not connected"));
  auto opened = platform::serial::open_port(port_name, {kWiredBaudRate, scaled(kPortTimeout)});
  if (!opened) return fail(config_error("cannot open USB-RS485 adapter '" + port_name + "': " + opened.error()));
  WiredLink link;
  link.port = std::move(*opened);  // closed with the link on every failure below
  // Bytes left over from earlier traffic would otherwise be read as the start of the hello reply.
  if (auto ok = link.port->clear_input(); !ok)
    return fail(session_invalid("cannot clear adapter input before session hello: " + ok.error()));

  LinkKey work = key;  // the deriver wipes the copy it is given
  auto root_keys = proto::derive_root_keys(work.bytes);
  if (!root_keys) return fail(invalid_packet(root_keys.error()));
  proto::WiredCipher root(*root_keys);
  proto::wipe_link_keys(*root_keys);

  std::array<std::uint8_t, 16> challenge{};
  // An all-zero challenge is drawn again, as is a zero counter below; a zero session id is
  // replaced by 1 instead.
  do {
    if (!random_bytes(challenge.data(), challenge.size())) return fail(invalid_packet("secure random source failed"));
  } while (all_zero(challenge));
  std::uint32_t hello_session = 0;
  std::uint64_t hello_counter = 0;
  if (!random_value(hello_session)) return fail(invalid_packet("secure random source failed"));
  if (hello_session == 0) hello_session = 1;
  do {
    if (!random_value(hello_counter)) return fail(invalid_packet("secure random source failed"));
  } while (hello_counter == 0);

  std::array<std::uint8_t, 17> body{};
  body[0] = kHelloVersion;
  std::memcpy(body.data() + 1, challenge.data(), challenge.size());
  proto::WiredHeader header;
  header.frame_type = std::uint8_t(proto::WiredFrameType::Request);
  header.opcode = proto::wired_opcode::kHello;
  header.session_id = hello_session;
  header.counter = hello_counter;
  auto frame = proto::encode_wired_frame(root, header, body);
  if (!frame) return fail(invalid_packet(frame.error()));
  auto reply = send_wired_request(*link.port, *frame);
  if (!reply) return fail(std::move(reply).error());

  // The decrypted hello is wiped when the buffer goes, whichever way this returns.
  SecretBytes scratch(proto::kWiredMaxPlain);
  auto decoded = proto::decode_wired_frame(root, *reply, plain_span(scratch));
  if (!decoded) return fail(invalid_packet(decoded.error()));
  const auto& h = decoded->header;
  // The reply must repeat the session id and counter just drawn, so a late answer to an earlier
  // hello is refused even if it decrypts under the same root keys.
  if (h.frame_type != std::uint8_t(proto::WiredFrameType::Response) || h.opcode != proto::wired_opcode::kHello ||
      h.status != 0 || h.session_id != hello_session || h.counter != hello_counter)
    return fail(invalid_packet("USB-RS485 session hello does not correlate to its request"));
  auto hello = proto::decode_session_hello_reply(decoded->body);
  if (!hello) return fail(invalid_packet(hello.error().message()));
  // The header check covers only the id and counter; this one ties the reply's body to the 16
  // random bytes sent in this hello.
  if (hello->challenge != challenge)
    return fail(invalid_packet("USB-RS485 session hello did not echo the host challenge"));

  // Bytes 0 to 15 are the host's challenge and 16 to 31 the controller's nonce. The order is part
  // of the key input: swapping the halves would give other session keys.
  std::array<std::uint8_t, 32> challenge_and_nonce;
  std::memcpy(challenge_and_nonce.data(), challenge.data(), 16);
  std::memcpy(challenge_and_nonce.data() + 16, hello->nonce.data(), 16);
  // The first derivation wiped work, so it is loaded again; without this the session keys would be
  // derived from the wiped bytes.
  work = key;
  auto session = proto::derive_session_keys(work.bytes, challenge_and_nonce, hello->value);
  // Wiped before the result is tested, so the failure return leaves no copy behind either.
  secure_wipe(challenge_and_nonce.data(), challenge_and_nonce.size());
  scratch.wipe();
  if (!session) return fail(invalid_packet(session.error()));

  // Counter, id and cipher must all be in place before the confirmation, because wired_exchange
  // works from the link alone.
  link.next_counter = 1;
  // The id is the low 32 bits of the hello value, with 0 replaced by 1: 0x100000002 gives 2, and
  // 0x500000000 gives 1.
  link.session_id = std::uint32_t(hello->value) != 0 ? std::uint32_t(hello->value) : 1;
  link.cipher = proto::WiredCipher(*session);
  proto::wipe_link_keys(*session);

  // The confirmation carries the full 64-bit value, not the shortened id, and is the first
  // exchange under the session cipher. Its answer must have an empty body.
  std::array<std::uint8_t, 8> confirm;
  proto::store_u64(confirm.data(), hello->value);
  auto confirmed = wired_exchange(link, proto::wired_opcode::kSessionConfirm, confirm);
  if (!confirmed) return fail(std::move(confirmed).error());
  if (!confirmed->empty()) return fail(invalid_packet("USB-RS485 session confirmation returned unexpected data"));
  return link;
}

// Revisions 1 to 26 become letters, so 1 gives RevA and 26 gives RevZ; others stay numeric, such
// as Rev0 and Rev27.
std::string hardware_revision_text(std::uint8_t revision) {
  if (revision >= 1 && revision <= 26) return std::string("Rev") + char('A' + revision - 1);
  return "Rev" + std::to_string(revision);
}

// The device id ends in the low 16 bits of the serial, the serial text has all 32. Serial
// 0x0001A2B3 gives "0001A2B3" and the id HALVORA-QEL-A2B3, or HALVORA-QEL?A2B3 when provisioned is
// anything but 1.
protocol::ControllerDeviceInfo device_info_from_wire(const proto::WiredDeviceInfo& info) {
  protocol::ControllerDeviceInfo out;
  std::string low;
  for (int shift = 12; shift >= 0; shift -= 4) low += upper_hex(info.serial >> shift);
  out.device_id = std::string("HALVORA-QEL") + (info.provisioned == 1 ? "-" : "?") + low;
  std::string serial;
  for (int shift = 28; shift >= 0; shift -= 4) serial += upper_hex(info.serial >> shift);
  out.serial = serial;
  out.hw_rev = hardware_revision_text(info.hw_rev);
  out.fw_version = info.fw_version;
  out.mode = std::string(proto::controller_mode_name(info.mode));
  out.rs485_role = std::string(proto::rs485_role_name(info.rs485_role));
  // Left at its default unless the controller is provisioned, so readers must not expect a value
  // here.
  if (info.provisioned == 1) out.dev_eui = hex_lower(info.dev_eui);
  out.rs485_baud = info.rs485_baud;
  out.provisioned = info.provisioned == 1;
  return out;
}

WiredResult<protocol::ControllerDeviceInfo> read_wired_device_info(WiredLink& link) {
  auto body = wired_exchange(link, proto::wired_opcode::kDeviceInfo, {});
  if (!body) return fail(std::move(body).error());
  auto info = proto::decode_wired_device_info(*body);
  if (!info) return fail(invalid_packet("invalid wired Controller device info: " + info.error().message()));
  return device_info_from_wire(*info);
}

// The key is read first, so a computer without a saved key never opens the port. The link reaches
// the caller only after the controller's own record has matched the target.
WiredResult<WiredLink> open_wired_session(const WiredTarget& target) {
  auto key = read_link_key(target.serial);
  if (!key) return fail(std::move(key).error());
  auto link = session_hello(target.port_name, target.baud_rate, *key);
  if (!link) return fail(std::move(link).error());
  auto info = read_wired_device_info(*link);
  if (!info) {
    close_wired_link(*link);
    return fail(std::move(info).error());
  }
  // Compares the serial and device id the controller reports with those asked for; a mismatch
  // closes the link and counts as session-invalid.
  if (auto ok = protocol::check_controller_identity(target.serial, *info, target.device_id); !ok) {
    close_wired_link(*link);
    return fail(session_invalid(ok.error()));
  }
  return std::move(*link);
}

// The returned pointer is owned by the cache and dies when the cache is reset or replaced, so use
// it only under the same lock. If opening fails, a session on another port stays cached, but one
// on the same port is already gone.
WiredResult<WiredSession*> cached_session(std::shared_ptr<WiredSession>& cache, const WiredTarget& target) {
  if (cache && cache->target == target) return cache.get();
  // The cached link holds its port exclusively: a new session on that port can only open once the
  // old one is closed.
  if (cache && cache->target.port_name == target.port_name) cache.reset();
  auto link = open_wired_session(target);
  if (!link) return fail(std::move(link).error());
  auto fresh = std::make_shared<WiredSession>();
  fresh->target = target;
  fresh->link = std::move(*link);
  cache = std::move(fresh);  // the previous session, if any, closes here
  return cache.get();
}

// A pointer from cached_session may dangle after this call, so finish with the link first.
void settle_cache(std::shared_ptr<WiredSession>& cache, const CoreError& error) {
  if (is_session_invalid(error)) cache.reset();
}

// A session cached for another target, even on the same port, stays open.
void close_matching_session(std::shared_ptr<WiredSession>& cache, const WiredTarget& target) {
  if (cache && cache->target == target) cache.reset();
}

// Keeps the cast from cutting bits off: 0xFFFFFFFF passes, while 0x100000000 would become 0 and is
// refused. Zero passes.
WiredResult<std::uint32_t> check_pending_serial(std::uint64_t serial) {
  if (serial > 0xFFFFFFFFull) return fail(config_error("Controller pending serial is invalid"));
  return std::uint32_t(serial);
}

}  // namespace halvora::core::wired
