// The Bluetooth stack's failures in the words a person reads: what failed and what to try. Every
// D-Bus error that BlueZ or the bus answers becomes one of these sentences here, so no command has
// to know the stack's names, and none of those names reaches an answer.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "platform/ble/central.hpp"

namespace halvora::platform::ble {

namespace {

// Turns a D-Bus error name and its message into one readable sentence. ble_error_words cuts a
// known prefix off the name and passes the rest to bluez_words or bus_words. BlueZ's Failed says
// nothing about the cause, so failed_words goes by the message instead. Names are compared
// exactly, messages in lower case, and causes that arrive under several spellings share one
// constant so that they read alike. The BleError methods work on the same two fields: text gives
// the sentence, detail the raw form, att_code a number.
constexpr std::string_view kBluezPrefix = "org.bluez.Error.";
constexpr std::string_view kBusPrefix = "org.freedesktop.DBus.Error.";
// How bluetoothd words an ATT error response that it has no error name of its own for.
constexpr std::string_view kAttPrefix = "operation failed with att error: ";

// Advice shared by several causes.
constexpr std::string_view kMoveCloser = "move closer to it and try again";
// Advice starts in lower case and has no full stop, because sentence appends it after a semicolon.
constexpr std::string_view kCheckPowered = "check that it is powered and close to this computer, then try again";
constexpr std::string_view kWaitRetry = "wait a moment and try again";
constexpr std::string_view kAdapterRetry = "try again, and reset the Bluetooth adapter if it keeps failing";
constexpr std::string_view kScanAgain = "scan again and retry";

// The views point at string literals, which live as long as the program, so entries can be copied
// and referred to freely.
struct Words {
  std::string_view key;
  std::string_view what;
  std::string_view todo;  // empty: nothing useful to try
};

// Joins cause and advice: "the device did not answer" with kWaitRetry would read "the device did
// not answer; wait a moment and try again". Empty advice adds no semicolon.
std::string sentence(std::string_view what, std::string_view todo) {
  std::string out(what);
  if (!todo.empty()) out.append("; ").append(todo);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed. The length stays the same, so an offset
  // found in the lowered text also fits the original.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// substr shortens the count when s is shorter than the prefix, so a short text compares unequal
// instead of reading past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The shared causes, named once so that an error name and a reason text that mean the same thing
// read the same.
constexpr Words kEnded{"", "the device ended the connection", kMoveCloser};
constexpr Words kLocalAbort{"", "this computer's Bluetooth adapter ended the connection", kMoveCloser};
// Kept apart from kEnded and kLocalAbort: this one blames neither the device nor the adapter, only
// this computer's side.
constexpr Words kDropped{"", "the connection was dropped on this computer's side", kMoveCloser};
constexpr Words kNoAnswer{"", "the device did not answer", kCheckPowered};
constexpr Words kRefused{"", "the device refused the connection", kCheckPowered};
constexpr Words kBusy{"", "the Bluetooth adapter is busy with an earlier request", kWaitRetry};
constexpr Words kTooMany{"", "the Bluetooth adapter has too many connections open",
                         "disconnect another Bluetooth device and try again"};
constexpr Words kPoweredOff{"", "Bluetooth is switched off", "switch it on and try again"};
constexpr Words kNotConnected{"", "the device is not connected (it may have gone out of range)", kMoveCloser};
constexpr Words kAlreadyConnected{"", "the device is already connected", kWaitRetry};
constexpr Words kProtocol{"", "the Bluetooth link failed with a protocol error", kMoveCloser};
constexpr Words kServices{"", "the device's services could not be read", kMoveCloser};
constexpr Words kCancelled{"", "the connection attempt was cancelled", "try again"};
// The advice is empty, so the sentence ends with the cause.
constexpr Words kUnsupported{"", "the Bluetooth adapter does not support this connection", ""};
// Also the answer for connection reasons that kConnectReasons does not list.
constexpr Words kAdapterFault{"", "the Bluetooth adapter could not make the connection", kAdapterRetry};
// Used for BlueZ's DoesNotExist and for the bus's UnknownObject, since both mean that the object
// asked for is no longer there.
constexpr Words kGone{"", "the Bluetooth adapter no longer knows the device (it may have gone out of range)",
                      kScanAgain};
constexpr Words kBusTimeout{"", "the Bluetooth service (bluetoothd) did not answer in time",
                            "try again, and restart Bluetooth if it keeps happening"};
constexpr Words kNoService{"", "the Bluetooth service (bluetoothd) is not running", "start Bluetooth and try again"};
constexpr Words kNoBus{"", "the system message bus cannot be reached, so Bluetooth cannot be used",
                       "restart the computer if it keeps happening"};

// BlueZ's connection failure reasons (the message of org.bluez.Error.Failed after Connect), with the
// "le-connection-" or "br-connection-" part taken off.
constexpr std::array<std::pair<std::string_view, const Words*>, 22> kConnectReasons{{
    {"abort-by-remote", &kEnded},
    {"aborted-by-remote", &kEnded},
    {"abort-by-local", &kLocalAbort},
    {"aborted-by-local", &kLocalAbort},
    {"timeout", &kNoAnswer},
    {"page-timeout", &kNoAnswer},
    {"refused", &kRefused},
    {"busy", &kBusy},
    {"concurrent-connection-limit", &kTooMany},
    {"adapter-not-powered", &kPoweredOff},
    {"already-connected", &kAlreadyConnected},
    {"link-layer-protocol-error", &kProtocol},
    {"lmp-protocol-error", &kProtocol},
    {"gatt-browsing", &kServices},
    {"sdp-search", &kServices},
    {"canceled", &kCancelled},
    {"not-supported", &kUnsupported},
    {"profile-unavailable", &kUnsupported},
    {"create-socket", &kAdapterFault},
    {"bad-socket", &kAdapterFault},
    {"memory-allocation", &kAdapterFault},
    {"invalid-arguments", &kAdapterFault},
}};

// Texts of the kernel and of bluetoothd that come as the message of org.bluez.Error.Failed.
constexpr std::array<std::pair<std::string_view, const Words*>, 13> kFailedTexts{{
    {"software caused connection abort", &kDropped},
    {"connection reset by peer", &kEnded},
    {"operation already in progress", &kBusy},
    {"in progress", &kBusy},
    {"device or resource busy", &kBusy},
    {"resource temporarily unavailable", &kBusy},
    {"not connected", &kNotConnected},
    {"transport endpoint is not connected", &kNotConnected},
    {"connection refused", &kRefused},
    {"connection timed out", &kNoAnswer},
    {"host is down", &kNoAnswer},
    {"no route to host", &kNoAnswer},
    {"already connected", &kAlreadyConnected},
}};

// Tries the most specific reading first: a connection reason, then a fixed text, then an ATT
// error, and last the message itself. Comparisons use the lowered copy, while whatever is quoted
// comes from the original, so its capitals survive.
std::string failed_words(std::string_view message) {
  const std::string lowered = ascii_lower(message);
  for (std::string_view family : {std::string_view("le-connection-"), std::string_view("br-connection-")}) {
    if (!starts_with(lowered, family)) continue;
    // For "le-connection-abort-by-local" this leaves "abort-by-local", which selects kLocalAbort.
    // The view points into lowered, which must therefore outlive it.
    const std::string_view reason = std::string_view(lowered).substr(family.size());
    for (const auto& [key, words] : kConnectReasons)
      if (reason == key) return sentence(words->what, words->todo);
    // Once the prefix has matched, the function returns here at the latest, so a raw code such as
    // "le-connection-unknown" does not reach the reader.
    return sentence(kAdapterFault.what, kAdapterFault.todo);  // "-unknown" and reasons added later
  }
  // The whole text must match. A longer message that merely contains "in progress" is not taken
  // for kBusy and goes on to the checks below.
  for (const auto& [key, words] : kFailedTexts)
    if (lowered == key) return sentence(words->what, words->todo);
  if (lowered == "no discovery started") return "no Bluetooth scan was running";
  // "Operation failed with ATT error: 0x0e" gives "the device refused the request (ATT error
  // 0x0e)" followed by the advice. The code is cut from the original message at the length of the
  // lower-case prefix, which works because lowering keeps the length.
  if (starts_with(lowered, kAttPrefix))
    return sentence("the device refused the request (ATT error " + std::string(message.substr(kAttPrefix.size())) + ")",
                    "try again, and restart the device if it keeps refusing");
  // An empty message matches none of the lookups above, so it arrives here and gets a general
  // sentence instead of an empty one.
  if (message.empty()) return sentence("the Bluetooth stack reported a failure", kAdapterRetry);
  // A reason nobody listed: its own words, which bluetoothd writes for people.
  return std::string(message);
}

// Expects the name without kBluezPrefix. The name usually decides the sentence by itself; the
// message refines it for NotPermitted and InvalidArguments, and takes over for Failed.
std::string bluez_words(std::string_view kind, std::string_view message) {
  const std::string lowered = ascii_lower(message);
  // Passes the original message, not the lowered one, because failed_words may quote it.
  if (kind == "Failed") return failed_words(message);
  if (kind == "InProgress") return sentence(kBusy.what, kBusy.todo);
  if (kind == "NotReady") return sentence("the Bluetooth adapter is not ready (it may be switched off)",
                                          "switch Bluetooth on and try again");
  if (kind == "NotConnected") return sentence(kNotConnected.what, kNotConnected.todo);
  if (kind == "AlreadyConnected") return sentence(kAlreadyConnected.what, kAlreadyConnected.todo);
  if (kind == "AlreadyExists") return "the device is already paired with this computer";
  if (kind == "DoesNotExist") return sentence(kGone.what, kGone.todo);
  if (kind == "NotAvailable") return "the Bluetooth adapter does not offer this operation";
  if (kind == "NotSupported") return "the device or the Bluetooth adapter does not support this operation";
  // One name covers several refusals, which only the message tells apart. Wording not listed here
  // falls to the general sentence at the end of the block.
  if (kind == "NotPermitted") {
    // bluetoothd's words for the device's refusals.
    if (lowered == "not paired") return "the device refused the request: not paired with this computer";
    if (lowered == "read not permitted") return "the device does not allow this value to be read";
    if (lowered == "write not permitted") return "the device does not allow this value to be written";
    return "the device did not permit the request";
  }
  if (kind == "NotAuthorized") return "the device refused the request: this computer is not authorized for it";
  // The two length and offset messages get the same sentences as InvalidValueLength and
  // InvalidOffset below, so the reader sees no difference between the two ways of reporting them.
  if (kind == "InvalidArguments") {
    if (lowered == "invalid length") return "the device refused the value: its length is not valid";
    if (lowered == "invalid offset") return "the device refused the request: the offset is not valid";
    return "the device or the Bluetooth adapter refused the request as not valid";
  }
  if (kind == "InvalidValueLength") return "the device refused the value: its length is not valid";
  if (kind == "InvalidOffset") return "the device refused the request: the offset is not valid";
  if (kind == "AuthenticationFailed")
    return sentence("pairing with the device failed: it did not accept this computer's keys",
                    "open its pairing window and try again");
  if (kind == "AuthenticationRejected")
    return sentence("the device rejected pairing with this computer", "open its pairing window and try again");
  if (kind == "AuthenticationCanceled") return sentence("pairing with the device was cancelled", "try again");
  if (kind == "AuthenticationTimeout")
    return sentence("pairing with the device took too long", "keep it close to this computer and try again");
  if (kind == "ConnectionAttemptFailed") return sentence("the connection attempt failed", kMoveCloser);
  if (kind == "Rejected") return "the request was rejected";
  if (kind == "Canceled") return "the request was cancelled";
  // Only kBluezPrefix has been cut off, so this name keeps its inner dot.
  if (kind == "BREDR.ProfileUnavailable") return sentence(kUnsupported.what, kUnsupported.todo);
  // An error name of a later BlueZ: say who refused, with its message if it has one.
  if (message.empty()) return sentence("the Bluetooth stack refused the request", kAdapterRetry);
  // The message is quoted but kind is not, which keeps the D-Bus name out of the sentence.
  return "the Bluetooth stack refused the request: " + std::string(message);
}

// Expects the name without kBusPrefix. These errors concern the path to bluetoothd more than the
// device, so most of the advice is about the service or the bus. The message is used only when the
// name is not listed.
std::string bus_words(std::string_view kind, std::string_view message) {
  if (kind == "NoReply" || kind == "Timeout" || kind == "TimedOut") return sentence(kBusTimeout.what, kBusTimeout.todo);
  // Both names mean that nobody owns the service's name on the bus, hence that bluetoothd is not
  // running.
  if (kind == "ServiceUnknown" || kind == "NameHasNoOwner") return sentence(kNoService.what, kNoService.todo);
  if (kind == "UnknownObject") return sentence(kGone.what, kGone.todo);
  if (kind == "UnknownMethod" || kind == "UnknownInterface" || kind == "UnknownProperty")
    return "the Bluetooth service (bluetoothd) does not offer this request; it may be too old for Halvora";
  if (kind == "AccessDenied" || kind == "AuthFailed")
    return "this user may not use Bluetooth: the system's policy denied the request";
  // These all mean that there is no working connection to the bus itself, so restarting Bluetooth
  // is not what is advised.
  if (kind == "NoServer" || kind == "Disconnected" || kind == "FileNotFound" || kind == "NoNetwork" ||
      kind == "IOError" || kind == "BadAddress")
    return sentence(kNoBus.what, kNoBus.todo);
  if (kind == "NoMemory") return sentence("the Bluetooth service ran out of memory", "restart Bluetooth and try again");
  if (kind == "LimitsExceeded") return sentence("the Bluetooth service is overloaded", kWaitRetry);
  if (kind == "InvalidArgs") return "the Bluetooth service refused the request as not valid";
  if (kind == "Cancelled") return "the request was abandoned";
  if (message.empty()) return "the system message bus refused the request";
  return std::string(message);
}

}  // namespace

// The prefix picks the table: "org.bluez.Error.NotReady" goes to bluez_words as "NotReady", and
// "org.freedesktop.DBus.Error.NoReply" to bus_words as "NoReply".
std::string ble_error_words(std::string_view name, std::string_view message) {
  if (starts_with(name, kBluezPrefix)) return bluez_words(name.substr(kBluezPrefix.size()), message);
  if (starts_with(name, kBusPrefix)) return bus_words(name.substr(kBusPrefix.size()), message);
  // With both name and message empty the result is empty too; the general sentence below is kept
  // for errors that have a name.
  if (name.empty()) return std::string(message);
  // A name of another service: its message if it has one, never the name itself.
  if (!message.empty()) return std::string(message);
  return "the Bluetooth stack reported a failure";
}

std::string BleError::text() const { return ble_error_words(name, message); }

// Looks at the message alone, whatever the error's name. Gives nothing unless the text is the ATT
// prefix, "0x" and one or two hex digits with nothing after them.
std::optional<std::uint8_t> BleError::att_code() const {
  const std::string lowered = ascii_lower(message);
  if (!starts_with(lowered, kAttPrefix)) return std::nullopt;
  // Taken from the lowered copy, so "0X0E" is read like "0x0e" and the digit test below needs no
  // upper-case branch.
  std::string_view code = std::string_view(lowered).substr(kAttPrefix.size());
  if (!starts_with(code, "0x")) return std::nullopt;
  code.remove_prefix(2);
  // At most two digits keep the value within 255, so the final cast to a byte loses nothing.
  if (code.empty() || code.size() > 2) return std::nullopt;
  unsigned value = 0;
  for (char c : code) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    // For "0e" the value goes from 0 to 0 * 16 + 0 = 0, then to 0 * 16 + 14 = 14.
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<std::uint8_t>(value);
}

// When either part is empty the other stands alone, so no log line starts or ends with a stray
// colon.
std::string BleError::detail() const {
  if (message.empty()) return name;
  if (name.empty()) return message;
  return name + ": " + message;
}

}  // namespace halvora::platform::ble
