// Serial adapters from sysfs: every tty with a device behind it, typed by the bus it hangs on.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/serial/serial_port.hpp"

namespace halvora::platform::serial {

namespace fs = std::filesystem;

namespace {

// The first line of a small sysfs attribute, trimmed; nothing when it is absent or unreadable.
// Plain reads: the session hello lists the ports every time it opens, and streams cost more here
// than the rest of the listing.
std::optional<std::string> attribute(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return std::nullopt;
  std::string line(buf, std::size_t(n));
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<std::uint16_t> hex_id(const fs::path& file) {
  auto text = attribute(file);
  if (!text || text->empty() || text->size() > 4) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(text->c_str(), &end, 16);
  if (*end != '\0') return std::nullopt;
  return std::uint16_t(v);
}

std::string link_name(const fs::path& link) {
  std::error_code ec;
  auto target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

// Walks from the tty's device towards the root; the first bus that says what it is decides.
void classify(const fs::path& device, const fs::path& sysfs, PortInfo& info) {
  std::error_code ec;
  fs::path dir = fs::canonical(device, ec);
  if (ec) return;
  const fs::path stop = fs::weakly_canonical(sysfs, ec);
  for (int depth = 0; depth < 32 && !dir.empty() && dir != stop && dir != dir.root_path(); ++depth) {
    if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) {
      info.type = PortType::Usb;
      info.vendor_id = hex_id(dir / "idVendor");
      info.product_id = hex_id(dir / "idProduct");
      info.serial_number = attribute(dir / "serial");
      info.manufacturer = attribute(dir / "manufacturer");
      info.product = attribute(dir / "product");
      if (!info.vendor_id || !info.product_id) info.type = PortType::Unknown;
      if (info.type == PortType::Unknown) info.vendor_id = info.product_id = std::nullopt;
      return;
    }
    const std::string subsystem = link_name(dir / "subsystem");
    if (subsystem == "pci") {
      info.type = PortType::Pci;
      return;
    }
    if (subsystem == "bluetooth") {
      info.type = PortType::Bluetooth;
      return;
    }
    dir = dir.parent_path();
  }
}

}  // namespace

std::string_view port_type_name(PortType type) {
  switch (type) {
    case PortType::Usb: return "usb";
    case PortType::Pci: return "pci";
    case PortType::Bluetooth: return "bluetooth";
    case PortType::Unknown: break;
  }
  return "unknown";
}

namespace {

// A tty with a device behind it, leaving out the slots that the 8250 driver reserves without a UART
// (serial core reports their type as 0).
bool real_port(const fs::path& tty) {
  std::error_code ec;
  if (!fs::exists(tty / "device", ec)) return false;  // virtual terminals and ptys have no device
  auto type = attribute(tty / "type");
  return !(type && *type == "0");
}

std::vector<std::string> extra_ports() {
  std::vector<std::string> out;
  const char* extra = std::getenv("HALVORA_EXTRA_SERIAL_PORTS");
  std::string_view rest(extra ? extra : "");
  std::error_code ec;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string path(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!path.empty() && fs::exists(path, ec)) out.push_back(std::move(path));
  }
  return out;
}

Result<std::vector<std::string>> tty_names(const fs::path& class_dir) {
  std::error_code ec;
  std::vector<std::string> names;
  if (!fs::exists(class_dir, ec)) return names;
  fs::directory_iterator it(class_dir, ec);
  if (ec) return fail(class_dir.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(class_dir.string() + ": " + ec.message());
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<bool> port_is_listed(const std::string& name, const ListingRoots& roots) {
  const fs::path class_dir = roots.sysfs / "class" / "tty";
  auto names = tty_names(class_dir);
  if (!names) return fail(std::move(names).error());
  for (const auto& n : *names)
    if ((roots.dev / n).string() == name && real_port(class_dir / n)) return true;
  auto extra = extra_ports();
  return std::find(extra.begin(), extra.end(), name) != extra.end();
}

Result<std::vector<PortInfo>> list_ports(const ListingRoots& roots) {
  std::vector<PortInfo> ports;
  const fs::path class_dir = roots.sysfs / "class" / "tty";
  auto names = tty_names(class_dir);
  if (!names) return fail(std::move(names).error());
  for (const auto& name : *names) {
    const fs::path tty = class_dir / name;
    if (!real_port(tty)) continue;
    PortInfo info;
    info.name = (roots.dev / name).string();
    if (name.rfind("rfcomm", 0) == 0) info.type = PortType::Bluetooth;
    else classify(tty / "device", roots.sysfs, info);
    ports.push_back(std::move(info));
  }
  for (auto& path : extra_ports()) {
    bool known = std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.name == path; });
    if (known) continue;
    PortInfo info;
    info.name = std::move(path);
    ports.push_back(std::move(info));
  }
  return ports;
}

}  // namespace halvora::platform::serial
