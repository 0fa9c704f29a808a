// The Bluetooth stack's D-Bus errors as the sentences a person reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/ble/central.hpp"

namespace halvora::platform::ble {
namespace {

// Fixes how a BleError, a D-Bus error name with its message, is put into words. text() gives the
// sentence for a person, detail() the raw name and message for logs, and att_code() the number
// inside one particular message form. The errors are built by hand, so neither a Bluetooth adapter
// nor a message bus is needed. The sentences are compared in full, so a change of wording in the
// program has to be made in the table too.
TEST(BleErrorWords, EveryStackErrorInPlainWords) {
  // Which part of the error decides depends on the name. For org.bluez.Error.Failed it is the
  // message, and an unlisted reason is passed on as it stands. NotPermitted and InvalidArguments
  // also look at the message: "Write not permitted" and "Not paired" give different sentences
  // under one name. For names such as InProgress or NoReply the name alone is enough. An unknown
  // BlueZ name gets a general sentence with the message added, while a name from elsewhere yields
  // just its message, or a general sentence if that is empty.
  struct Case {
    // Rows are filled in this order: the name, the message, then the exact sentence expected. An
    // empty name stands for an error raised by the program itself.
    std::string name, message, words;
  } cases[] = {
      // Connect's reasons, LE and BR/EDR alike, in any capitals.
      {"org.bluez.Error.Failed", "le-connection-abort-by-remote",
       "the device ended the connection; move closer to it and try again"},
      {"org.bluez.Error.Failed", "br-connection-aborted-by-remote",
       "the device ended the connection; move closer to it and try again"},
      {"org.bluez.Error.Failed", "le-connection-abort-by-local",
       "this computer's Bluetooth adapter ended the connection; move closer to it and try again"},
      {"org.bluez.Error.Failed", "br-connection-page-timeout",
       "the device did not answer; check that it is powered and close to this computer, then try again"},
      {"org.bluez.Error.Failed", "LE-Connection-Timeout",
       "the device did not answer; check that it is powered and close to this computer, then try again"},
      {"org.bluez.Error.Failed", "le-connection-concurrent-connection-limit",
       "the Bluetooth adapter has too many connections open; disconnect another Bluetooth device and try again"},
      {"org.bluez.Error.Failed", "br-connection-adapter-not-powered", "Bluetooth is switched off; switch it on and try again"},
      {"org.bluez.Error.Failed", "le-connection-unknown",
       "the Bluetooth adapter could not make the connection; try again, and reset the Bluetooth adapter if it keeps failing"},
      // The kernel's and bluetoothd's texts.
      {"org.bluez.Error.Failed", "Software caused connection abort",
       "the connection was dropped on this computer's side; move closer to it and try again"},
      {"org.bluez.Error.Failed", "Operation already in progress",
       "the Bluetooth adapter is busy with an earlier request; wait a moment and try again"},
      {"org.bluez.Error.Failed", "Not connected",
       "the device is not connected (it may have gone out of range); move closer to it and try again"},
      {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e",
       "the device refused the request (ATT error 0x0e); try again, and restart the device if it keeps refusing"},
      {"org.bluez.Error.Failed", "No discovery started", "no Bluetooth scan was running"},
      // A reason nobody listed keeps its own words; none at all says who failed.
      {"org.bluez.Error.Failed", "Peer removed pairing information", "Peer removed pairing information"},
      {"org.bluez.Error.Failed", "",
       "the Bluetooth stack reported a failure; try again, and reset the Bluetooth adapter if it keeps failing"},
      // BlueZ's other names for the calls the program makes.
      {"org.bluez.Error.InProgress", "In Progress",
       "the Bluetooth adapter is busy with an earlier request; wait a moment and try again"},
      {"org.bluez.Error.NotReady", "Resource Not Ready",
       "the Bluetooth adapter is not ready (it may be switched off); switch Bluetooth on and try again"},
      {"org.bluez.Error.NotConnected", "Not Connected",
       "the device is not connected (it may have gone out of range); move closer to it and try again"},
      {"org.bluez.Error.AlreadyConnected", "Already Connected", "the device is already connected; wait a moment and try again"},
      {"org.bluez.Error.DoesNotExist", "Does Not Exist",
       "the Bluetooth adapter no longer knows the device (it may have gone out of range); scan again and retry"},
      {"org.bluez.Error.NotSupported", "Operation is not supported",
       "the device or the Bluetooth adapter does not support this operation"},
      {"org.bluez.Error.NotPermitted", "Not paired", "the device refused the request: not paired with this computer"},
      {"org.bluez.Error.NotPermitted", "Write not permitted", "the device does not allow this value to be written"},
      {"org.bluez.Error.NotPermitted", "Read not permitted", "the device does not allow this value to be read"},
      {"org.bluez.Error.NotPermitted", "Notify not permitted", "the device did not permit the request"},
      {"org.bluez.Error.NotAuthorized", "Operation Not Authorized",
       "the device refused the request: this computer is not authorized for it"},
      {"org.bluez.Error.InvalidArguments", "Invalid Length", "the device refused the value: its length is not valid"},
      {"org.bluez.Error.InvalidArguments", "Invalid offset", "the device refused the request: the offset is not valid"},
      {"org.bluez.Error.InvalidValueLength", "", "the device refused the value: its length is not valid"},
      {"org.bluez.Error.AuthenticationFailed", "Authentication Failed",
       "pairing with the device failed: it did not accept this computer's keys; open its pairing window and try again"},
      {"org.bluez.Error.AuthenticationRejected", "",
       "the device rejected pairing with this computer; open its pairing window and try again"},
      {"org.bluez.Error.AuthenticationTimeout", "",
       "pairing with the device took too long; keep it close to this computer and try again"},
      {"org.bluez.Error.BREDR.ProfileUnavailable", "", "the Bluetooth adapter does not support this connection"},
      {"org.bluez.Error.SomethingNew", "Some new reason", "the Bluetooth stack refused the request: Some new reason"},
      // The bus's own errors.
      {"org.freedesktop.DBus.Error.NoReply", "Did not receive a reply",
       "the Bluetooth service (bluetoothd) did not answer in time; try again, and restart Bluetooth if it keeps happening"},
      {"org.freedesktop.DBus.Error.Timeout", "",
       "the Bluetooth service (bluetoothd) did not answer in time; try again, and restart Bluetooth if it keeps happening"},
      {"org.freedesktop.DBus.Error.ServiceUnknown", "The name org.bluez was not provided by any .service files",
       "the Bluetooth service (bluetoothd) is not running; start Bluetooth and try again"},
      {"org.freedesktop.DBus.Error.UnknownObject", "Method \"ReadValue\" with signature \"a{sv}\" doesn't exist",
       "the Bluetooth adapter no longer knows the device (it may have gone out of range); scan again and retry"},
      {"org.freedesktop.DBus.Error.AccessDenied", "Rejected send message",
       "this user may not use Bluetooth: the system's policy denied the request"},
      {"org.freedesktop.DBus.Error.NoServer", "",
       "the system message bus cannot be reached, so Bluetooth cannot be used; restart the computer if it keeps happening"},
      {"org.freedesktop.DBus.Error.Cancelled", "call abandoned", "the request was abandoned"},
      {"org.freedesktop.DBus.Error.Failed", "cannot create an eventfd", "cannot create an eventfd"},
      // The program's own texts have no name and stand as they are.
      {"", "peripheral C0:12:34:56:78:01 no longer available", "peripheral C0:12:34:56:78:01 no longer available"},
      {"com.example.Error.Odd", "odd", "odd"},
      {"com.example.Error.Odd", "", "the Bluetooth stack reported a failure"},
  };
  // Several rows share a sentence, so the failure output prints name and message to show which row
  // broke.
  for (const auto& c : cases) {
    // The BleError is a temporary that is gone after this statement; the words are held in a
    // string of their own for the three checks that follow.
    const std::string words = BleError{c.name, c.message}.text();
    EXPECT_EQ(words, c.words) << c.name << " " << c.message;
    // A person should not meet the stack's internal names. The ServiceUnknown row puts this to the
    // test, since its message itself contains "org.bluez": passing that message through would fail
    // here even if the expected sentence were changed to match.
    EXPECT_EQ(words.find("org.bluez"), std::string::npos) << words;
    // The same rule for the bus's names. It matters most for rows whose message is passed on, such
    // as "cannot create an eventfd", where the name must not be put in front as detail() does.
    EXPECT_EQ(words.find("org.freedesktop"), std::string::npos) << words;
  }
}

// Logs keep what the stack said.
TEST(BleErrorWords, DetailKeepsTheStacksWords) {
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma between name and message would otherwise split the macro's argument in two. The reason
  // stays in the stack's own spelling here, while text() replaces this same one by a sentence.
  EXPECT_EQ((BleError{"org.bluez.Error.Failed", "le-connection-abort-by-remote"}.detail()),
            "org.bluez.Error.Failed: le-connection-abort-by-remote");
  // With an empty message the name stands alone, without a trailing colon.
  EXPECT_EQ((BleError{"org.bluez.Error.InProgress", ""}.detail()), "org.bluez.Error.InProgress");
  // With an empty name the message stands alone, without a colon in front, so the program's own
  // texts read the same in logs and on screen.
  EXPECT_EQ((BleError{"", "x"}.detail()), "x");
}

// The ATT code that bluetoothd writes into a message; nothing for a message that is not that form.
TEST(BleErrorWords, AttCodeOfTheMessage) {
  // The wording may be in any capitals and so may the hex digits: 0x0F gives 15. What follows "0x"
  // must be a hex number that fits the code's single byte, so 0x123 is refused and not cut to
  // 0x23. A missing number, a number without "0x" and letters that are not hex give no code. No
  // code is a different answer from code 0, hence the optional.
  const std::pair<std::string, std::optional<std::uint8_t>> cases[] = {
      {"Operation failed with ATT error: 0x05", 0x05}, {"operation failed with att error: 0x0F", 0x0f},
      {"Operation failed with ATT error: 0x0e", 0x0e}, {"Operation failed with ATT error: 0x", std::nullopt},
      {"Operation failed with ATT error: 0x123", std::nullopt}, {"Operation failed with ATT error: 5", std::nullopt},
      {"Operation failed with ATT error: 0xzz", std::nullopt},  {"Not Paired", std::nullopt},
  };
  // The name is the same in all rows, so the differences in the result come from the message
  // alone.
  for (const auto& [message, code] : cases)
    EXPECT_EQ((BleError{"org.bluez.Error.Failed", message}.att_code()), code) << message;
}

}  // namespace
}  // namespace halvora::platform::ble
