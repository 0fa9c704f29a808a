// Serial adapters from sysfs: every tty with a device behind it, typed by the bus it hangs on.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/serial/serial_port.hpp"

namespace halvora::platform::serial {

namespace fs = std::filesystem;

namespace {

// The first line of a small sysfs attribute, trimmed; nothing when it is absent or unreadable.
std::optional<std::string> attribute(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (!in && !in.eof()) return std::nullopt;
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

Result<std::vector<PortInfo>> list_ports(const ListingRoots& roots) {
  std::vector<PortInfo> ports;
  const fs::path class_dir = roots.sysfs / "class" / "tty";
  std::error_code ec;
  std::vector<std::string> names;
  if (fs::exists(class_dir, ec)) {
    fs::directory_iterator it(class_dir, ec);
    if (ec) return fail(class_dir.string() + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(class_dir.string() + ": " + ec.message());
      names.push_back(it->path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path tty = class_dir / name;
    const fs::path device = tty / "device";
    if (!fs::exists(device, ec)) continue;  // virtual terminals and ptys have no device
    // Serial-core slots that the 8250 driver reserves without a UART report type 0.
    if (auto type = attribute(tty / "type"); type && *type == "0") continue;
    PortInfo info;
    info.name = (roots.dev / name).string();
    if (name.rfind("rfcomm", 0) == 0) info.type = PortType::Bluetooth;
    else classify(device, roots.sysfs, info);
    ports.push_back(std::move(info));
  }
  if (const char* extra = std::getenv("HALVORA_EXTRA_SERIAL_PORTS")) {
    std::string_view rest(extra);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string path(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (path.empty() || !fs::exists(path, ec)) continue;
      bool known = std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.name == path; });
      if (known) continue;
      PortInfo info;
      info.name = path;
      ports.push_back(std::move(info));
    }
  }
  return ports;
}

}  // namespace halvora::platform::serial
