// The adapter list from a fake sysfs tree: USB adapters with and without a serial number, a PCI
// UART, 8250 slots without a UART, ttys without a device, and the extra ports of the environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/serial/serial_port.hpp"
#include "tests/support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace halvora::platform::serial;

namespace {

// Builds a small sysfs-shaped tree for each test and checks what list_ports and port_is_listed
// make of it. The device helpers lay out directories, attribute files and a subsystem link under
// devices/; tty then hangs a tty node below such a directory and links it from class/tty. A test
// builds its tree first, sets HALVORA_EXTRA_SERIAL_PORTS if it needs extra ports, and only then
// reads the list. That variable belongs to the process and not to the fixture, so it is cleared
// before and after each test.
class FakeSysfs : public ::testing::Test {
 protected:
  halvora::test::TempFolder folder_{"sysfs"};  // this test's own, removed with the fixture
  void SetUp() override {
    root_ = folder_.path();
    fs::create_directories(root_ / "class" / "tty");
    fs::create_directories(root_ / "bus" / "pci");
    fs::create_directories(root_ / "bus" / "usb");
    fs::create_directories(root_ / "bus" / "platform");
    ::unsetenv("HALVORA_EXTRA_SERIAL_PORTS");
  }
  void TearDown() override {
    ::unsetenv("HALVORA_EXTRA_SERIAL_PORTS");
  }

  // Creates the parent folders on demand, so an attribute can be written before its device
  // directory exists. The text ends in a newline, so an expected value such as "A10K1234" holds
  // only if the reader trims it.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
  }

  // A tty whose class entry points into the device tree at `device_dir` (relative to devices/).
  void tty(const std::string& name, const std::string& device_dir, const std::string& type = "") {
    fs::path dev = root_ / "devices" / device_dir;
    fs::path node = dev / "tty" / name;
    fs::create_directories(node);
    // Leads from the node back to its device directory, from tty/ttyS4/device to 0000:00:16.3 for
    // example. Without this link the name would count as a tty without a device, like tty0 below.
    fs::create_symlink(dev, node / "device");
    if (!type.empty()) write(node / "type", type);
    fs::create_symlink(node, root_ / "class" / "tty" / name);
  }

  void usb_device(const std::string& dir, const std::string& vid, const std::string& pid, const char* serial) {
    fs::path d = root_ / "devices" / dir;
    write(d / "idVendor", vid);
    write(d / "idProduct", pid);
    write(d / "manufacturer", "FTDI");
    write(d / "product", "FT232R USB UART");
    // A null serial leaves the file out instead of writing an empty one, which is how the adapter
    // without a serial number is made.
    if (serial) write(d / "serial", serial);
    fs::create_symlink(root_ / "bus" / "usb", d / "subsystem");
  }

  void pci_device(const std::string& dir) {
    fs::create_directories(root_ / "devices" / dir);
    fs::create_symlink(root_ / "bus" / "pci", root_ / "devices" / dir / "subsystem");
  }

  std::vector<PortInfo> list() {
    auto ports = list_ports({root_, "/dev"});
    EXPECT_TRUE(ports.ok());
    // EXPECT_TRUE does not stop the helper, so a failed result must not be dereferenced here; the
    // caller gets an empty list.
    return ports.ok() ? *ports : std::vector<PortInfo>{};
  }

  fs::path root_;
};

TEST_F(FakeSysfs, NoPortsGiveAnEmptyList) { EXPECT_TRUE(list().empty()); }

TEST_F(FakeSysfs, UsbAdaptersCarryTheirIdsAndTexts) {
  // Both USB adapters sit below this PCI controller, yet must be reported as Usb: the nearer
  // device decides, not the PCI ancestor.
  pci_device("pci0000:00/0000:00:14.0");
  usb_device("pci0000:00/0000:00:14.0/usb1/1-1", "0403", "6001", "A10K1234");
  usb_device("pci0000:00/0000:00:14.0/usb1/1-2", "0403", "6001", nullptr);
  tty("ttyUSB0", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0");
  tty("ttyUSB1", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB1");
  auto ports = list();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].name, "/dev/ttyUSB0");
  EXPECT_EQ(ports[0].type, PortType::Usb);
  // The id files hold hexadecimal text: 0403 is 1027 and 6001 is 24577.
  EXPECT_EQ(ports[0].vendor_id, 1027);
  EXPECT_EQ(ports[0].product_id, 24577);
  EXPECT_EQ(ports[0].serial_number, "A10K1234");
  EXPECT_EQ(ports[0].manufacturer, "FTDI");
  EXPECT_EQ(ports[0].product, "FT232R USB UART");
  EXPECT_EQ(ports[1].type, PortType::Usb);
  EXPECT_EQ(ports[1].vendor_id, 1027);
  EXPECT_FALSE(ports[1].serial_number.has_value());
}

TEST_F(FakeSysfs, PciUartsAreListedWithoutUsbFieldsAndEmptySlotsAreLeftOut) {
  pci_device("pci0000:00/0000:00:16.3");
  tty("ttyS4", "pci0000:00/0000:00:16.3", "4");
  tty("ttyS0", "platform/serial8250", "0");  // a slot the 8250 driver reserves without a UART
  tty("ttyS1", "platform/serial8250", "4");  // a real on-board UART
  fs::create_directories(root_ / "class" / "tty" / "tty0");  // virtual console: no device
  auto ports = list();
  ASSERT_EQ(ports.size(), 2u);
  // Created after ttyS4 but expected before it. It has no subsystem link to usb or pci above it,
  // hence Unknown.
  EXPECT_EQ(ports[0].name, "/dev/ttyS1");
  EXPECT_EQ(ports[0].type, PortType::Unknown);
  EXPECT_EQ(ports[1].name, "/dev/ttyS4");
  EXPECT_EQ(ports[1].type, PortType::Pci);
  EXPECT_FALSE(ports[1].vendor_id || ports[1].product_id || ports[1].serial_number || ports[1].manufacturer ||
               ports[1].product);
}

TEST_F(FakeSysfs, ExtraPortsThatExistAreAddedOnceAsUnknown) {
  pci_device("pci0000:00/0000:00:16.3");
  tty("ttyS4", "pci0000:00/0000:00:16.3", "4");
  const fs::path extra = root_ / "pty-extra";
  write(extra, "");
  // Four entries split by colons: the extra port, an empty one, a path that does not exist and the
  // extra port again. Just one of them may reach the list.
  const std::string value = extra.string() + "::" + (root_ / "missing").string() + ":" + extra.string();
  ::setenv("HALVORA_EXTRA_SERIAL_PORTS", value.c_str(), 1);
  auto ports = list();
  ASSERT_EQ(ports.size(), 2u);
  // Extra ports come after those from sysfs and keep their full path, without the /dev prefix.
  EXPECT_EQ(ports[1].name, extra.string());
  EXPECT_EQ(ports[1].type, PortType::Unknown);
  EXPECT_EQ(port_type_name(ports[1].type), "unknown");
}

}  // namespace

namespace {

TEST_F(FakeSysfs, IsListedAgreesWithTheList) {
  pci_device("pci0000:00/0000:00:16.3");
  tty("ttyS4", "pci0000:00/0000:00:16.3", "4");
  tty("ttyS0", "platform/serial8250", "0");
  fs::create_directories(root_ / "class" / "tty" / "tty0");
  const fs::path extra = root_ / "pty-extra";
  write(extra, "");
  ::setenv("HALVORA_EXTRA_SERIAL_PORTS", extra.c_str(), 1);
  // One listed tty, an empty slot, a console, a name that differs only in case, the extra port and
  // an empty name: both functions must agree on each.
  const std::vector<std::string> names = {"/dev/ttyS4", "/dev/ttyS0", "/dev/tty0", "/dev/ttys4", extra.string(), ""};
  for (const auto& name : names) {
    auto listed = port_is_listed(name, {root_, "/dev"});
    ASSERT_TRUE(listed.ok());
    const auto ports = list();
    const bool in_list = std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.name == name; });
    EXPECT_EQ(*listed, in_list) << name;
  }
}

}  // namespace
