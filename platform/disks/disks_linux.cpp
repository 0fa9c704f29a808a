// Listing whole disks from sysfs, the mount table and the swap list. Every path is taken from the
// roots, so unit tests describe disks as small fake trees.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/disks/disks.hpp"

namespace halvora::platform::disks {

namespace fs = std::filesystem;

namespace {

// Guards g_test_cards: set_test_cards replaces the list under this lock and list_disks copies it
// out under the same lock, so a listing works from one consistent list.
std::mutex g_test_cards_mutex;
std::vector<std::string> g_test_cards;

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// None means the file could not be opened or read, while an empty string means it is there but
// blank. Callers rely on the difference through value_or. Trimming matters because sysfs ends its
// values with a newline, and a comparison such as == "0" would fail with it.
std::optional<std::string> read_attr(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return trim(std::move(s));
}

// A missing, blank or non-numeric attribute counts as 0, so a disk without a readable size is
// still listed, with size 0.
std::uint64_t read_u64(const fs::path& p) {
  auto v = read_attr(p);
  if (!v || v->empty()) return 0;
  try {
    return std::stoull(*v);
  } catch (...) {
    return 0;
  }
}

// Mount table fields escape space, tab, newline and backslash as octal.
std::string unescape_mount(const std::string& s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The sequence needs three octal digits after the backslash; anything else is copied as it
    // stands. For example "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) &&
        octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Mount {
  std::string dev;     // "major:minor"
  std::string point;
  std::string source;  // "/dev/sda1" or whatever the file system names
};

// An unreadable table gives an empty list, not an error. Splitting at blanks is sound because the
// kernel escapes blanks inside fields, so unescaping has to come after the split.
std::vector<Mount> read_mounts(const fs::path& mountinfo) {
  std::vector<Mount> out;
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    for (std::string w; ls >> w;) f.push_back(w);
    if (f.size() < 5) continue;
    Mount m;
    m.dev = f[2];
    m.point = unescape_mount(f[4]);
    // A varying number of optional fields precedes the "-" separator, so the source cannot be
    // taken from a fixed index. After the dash come the file system type and then the source,
    // hence dash + 2.
    auto dash = std::find(f.begin() + 5, f.end(), "-");
    if (dash != f.end() && dash + 2 < f.end()) m.source = unescape_mount(*(dash + 2));
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> read_swaps(const fs::path& swaps) {
  std::vector<std::string> out;
  std::ifstream in(swaps);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string path, type;
    // Swap files are skipped here, since their path names a file and not a block device.
    if (ls >> path >> type && type == "partition") out.push_back(unescape_mount(path));
  }
  return out;
}

// The udev record of a block device is named "b" plus its number, such as "b8:17". Only property
// lines count: "E:ID_FS_TYPE=vfat" has its equals sign at 12, so the key is the 10 characters from
// index 2 and the value is "vfat". A missing record gives an empty map.
std::map<std::string, std::string> udev_props(const fs::path& udev_data, const std::string& dev) {
  std::map<std::string, std::string> out;
  std::ifstream in(udev_data / ("b" + dev));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("E:", 0) != 0) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(2, eq - 2)] = line.substr(eq + 1);
  }
  return out;
}

std::optional<std::string> nonempty(std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool is_virtual_name(const std::string& name) {
  for (const char* p : {"loop", "ram", "zram", "dm-", "md", "nbd"})
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

// Compared with the whole mount point, so "/home/user" does not match while "/home" does.
constexpr const char* kSystemMounts[] = {"/", "/boot", "/boot/efi", "/usr", "/var", "/home"};

}  // namespace

void set_test_cards(std::vector<std::string> device_paths) {
  std::lock_guard lk(g_test_cards_mutex);
  g_test_cards = std::move(device_paths);
}

// The order of the tests decides, because one path can match several. A USB card reader also has
// /host and /target parts and must be caught as usb first; a SATA disk has them too and must be
// caught as ata. The scsi test is therefore last.
std::optional<std::string> bus_from_device_path(const std::string& p) {
  auto has = [&](const char* s) { return p.find(s) != std::string::npos; };
  if (has("/devices/virtual/")) return "virtual";
  if (has("/usb")) return "usb";
  if (has("/nvme")) return "nvme";
  if (has("/ata")) return "ata";
  if (has("/virtio")) return "virtio";
  if (has("/mmc")) return "mmc";
  if (has("/host") && has("/target")) return "scsi";
  return std::nullopt;
}

std::string disk_identity(const std::string& serial, const std::string& model, std::uint64_t size,
                          const std::string& diskseq) {
  std::string text = serial;
  // The zero byte keeps neighbouring fields apart: without it serial "ab" with model "c" would
  // hash the same as serial "a" with model "bc".
  text += '\0';
  text += model;
  text += '\0';
  text += std::to_string(size);
  text += '\0';
  text += diskseq;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Works in three passes: map block devices to the whole disks under them, mark the disks that
// carry system mounts or swap, then describe each disk. The marks must be complete before the last
// pass reads them.
Result<std::vector<DiskInfo>> list_disks(const DiskRoots& roots) {
  const fs::path block = roots.sys / "block";
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(block, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename());
  if (ec) return fail("Cannot list the disks: " + ec.message());
  std::sort(names.begin(), names.end());

  std::vector<std::string> test_cards;
  {
    std::lock_guard lk(g_test_cards_mutex);
    test_cards = g_test_cards;
  }

  // Every block device (disks, partitions, device-mapper and md volumes) by name and by number,
  // mapped to the whole disks it lives on.
  std::map<std::string, std::set<std::string>> on_disks;
  // Keyed by "major:minor", which is how the mount table names a device.
  std::map<std::string, std::string> name_of_dev;
  std::map<std::string, fs::path> dir_of;
  for (const auto& name : names) {
    const fs::path dir = block / name;
    dir_of[name] = dir;
    if (auto dev = read_attr(dir / "dev")) name_of_dev[*dev] = name;
    on_disks[name].insert(name);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string part = it->path().filename();
      // A disk's directory also holds entries such as "queue" and "slaves". A partition is told by
      // the disk's name as prefix together with a "partition" file inside.
      if (part.rfind(name, 0) != 0 || !fs::exists(it->path() / "partition")) continue;
      if (auto dev = read_attr(it->path() / "dev")) name_of_dev[*dev] = part;
      on_disks[part].insert(name);
    }
    // An unreadable disk directory costs only that disk's partitions; the rest of the listing goes
    // on.
    ec.clear();
  }
  // Stacked volumes (dm, md) lie on the disks of their slaves.
  std::function<std::set<std::string>(const std::string&, int)> disks_under = [&](const std::string& name, int depth) {
    std::set<std::string> out;
    // Bounds the recursion through stacked volumes, so an odd or circular tree of slaves still
    // ends.
    if (depth > 8) return out;
    auto it = dir_of.find(name);
    // Only whole devices are in dir_of, so a partition ends the descent here with its parent disk.
    if (it == dir_of.end()) return on_disks.count(name) ? on_disks[name] : out;
    std::error_code e;
    bool any = false;
    for (fs::directory_iterator s(it->second / "slaves", e), end; !e && s != end; s.increment(e)) {
      any = true;
      const std::string slave = s->path().filename();
      auto below = on_disks.count(slave) && !dir_of.count(slave) ? on_disks[slave] : disks_under(slave, depth + 1);
      out.insert(below.begin(), below.end());
    }
    // A device without slaves is a real disk and stands for itself. With slaves it is replaced by
    // what lies below: for dm-0 on sda2 the answer is sda, not dm-0.
    if (!any) out = on_disks[name];
    return out;
  };

  auto disks_of_mount = [&](const Mount& m) {
    std::string name;
    // The device number is tried first. Some file systems, btrfs among them, report a number that
    // belongs to no block device, and then the /dev source gives the name.
    if (auto it = name_of_dev.find(m.dev); it != name_of_dev.end()) name = it->second;
    else if (m.source.rfind("/dev/", 0) == 0) name = fs::path(m.source).filename();
    if (name.empty() || !on_disks.count(name)) return std::set<std::string>{};
    return disks_under(name, 0);
  };

  const auto mounts = read_mounts(roots.mountinfo);
  std::map<std::string, std::string> system_mount;  // disk -> mount point
  std::set<std::string> startup;
  std::map<std::string, std::string> part_mount;  // device number -> first mount point
  for (const auto& m : mounts) {
    part_mount.emplace(m.dev, m.point);
    const bool system = std::find(std::begin(kSystemMounts), std::end(kSystemMounts), m.point) != std::end(kSystemMounts);
    if (!system) continue;
    for (const auto& d : disks_of_mount(m)) {
      // emplace keeps the first entry, so a disk with several system mounts shows the one listed
      // earliest. Swap is added later and shows only on disks without such a mount.
      system_mount.emplace(d, m.point);
      if (m.point == "/") startup.insert(d);
    }
  }
  for (const auto& swap : read_swaps(roots.swaps)) {
    std::error_code e;
    fs::path p = swap;
    // /dev/mapper/x and /dev/disk/by-*/x are links to the kernel's name.
    if (fs::is_symlink(roots.dev / p.lexically_relative("/dev"), e))
      p = fs::canonical(roots.dev / p.lexically_relative("/dev"), e);
    const std::string name = p.filename();
    if (!on_disks.count(name)) continue;
    for (const auto& d : disks_under(name, 0)) system_mount.emplace(d, "swap");
  }

  std::error_code sys_ec;
  const fs::path sys_real = fs::weakly_canonical(roots.sys, sys_ec);
  std::vector<DiskInfo> out;
  for (const auto& name : names) {
    const fs::path dir = block / name;
    std::error_code e;
    const fs::path real = fs::canonical(dir, e);
    const std::string real_text = e ? dir.string() : real.string();
    DiskInfo d;
    d.id = name;
    d.device_path = (fs::path("/dev") / name).string();
    // Sysfs counts sizes in units of 512 bytes whatever the disk's own sector size: 62333952 units
    // are 31914983424 bytes.
    d.size_bytes = read_u64(dir / "size") * 512;
    d.writable = read_attr(dir / "ro").value_or("0") == "0";
    d.removable = read_attr(dir / "removable").value_or("0") == "1";
    d.model = read_attr(dir / "device" / "model").value_or(read_attr(dir / "device" / "name").value_or(""));
    d.bus = bus_from_device_path(real_text);
    d.is_virtual = is_virtual_name(name) || d.bus == "virtual";
    // The virtual marker is moved into is_virtual, so callers see no bus for such a disk.
    if (d.bus == "virtual") d.bus.reset();
    d.internal = d.bus == "ata" || d.bus == "nvme" || d.bus == "virtio";
    d.startup_disk = startup.count(name) > 0;
    if (auto it = system_mount.find(name); it != system_mount.end()) d.system_mount = it->second;
    // Comes after the ordinary values so that it overrides them. The system mount and startup
    // marks are left alone.
    if (std::find(test_cards.begin(), test_cards.end(), d.device_path) != test_cards.end()) {
      d.is_virtual = false;
      d.removable = true;
      d.internal = false;
      d.bus = "usb";
    }
    // The serial sits on the device or on one of its parents (the USB device of a card reader).
    std::string serial;
    // Climbs from the resolved device directory towards the sysfs root and takes the nearest
    // non-empty serial. A disk without a device link skips the loop and is identified with an
    // empty serial.
    for (fs::path p = fs::canonical(dir / "device", e); !e && p != sys_real && p.string().rfind(sys_real.string(), 0) == 0;
         p = p.parent_path()) {
      if (auto s = read_attr(p / "serial"); s && !s->empty()) {
        serial = *s;
        break;
      }
    }
    d.identity = disk_identity(serial, d.model, d.size_bytes, read_attr(dir / "diskseq").value_or(""));

    std::vector<std::pair<std::uint64_t, DiskPartition>> parts;
    for (fs::directory_iterator it(dir, e), end; !e && it != end; it.increment(e)) {
      const std::string part = it->path().filename();
      if (part.rfind(name, 0) != 0 || !fs::exists(it->path() / "partition")) continue;
      DiskPartition p;
      p.id = part;
      p.device_path = (fs::path("/dev") / part).string();
      p.size_bytes = read_u64(it->path() / "size") * 512;
      const std::string dev = read_attr(it->path() / "dev").value_or("");
      auto props = udev_props(roots.udev_data, dev);
      p.content = nonempty(props, "ID_FS_TYPE");
      p.label = nonempty(props, "ID_FS_LABEL");
      // An empty device number is excluded so that a partition without a "dev" file gets no mount
      // point.
      if (auto m = part_mount.find(dev); !dev.empty() && m != part_mount.end()) p.mount_point = m->second;
      parts.emplace_back(read_u64(it->path() / "partition"), std::move(p));
    }
    // Sorted by number, because by name sdb10 would come before sdb2.
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [n, p] : parts) d.partitions.push_back(std::move(p));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace halvora::platform::disks
