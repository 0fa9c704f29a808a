// The disk list from fake sysfs trees: bus, flags, partitions, mounts, identity, and which rule
// keeps each disk off the list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/gateway/gateway_sd.hpp"
#include "platform/disks/disks.hpp"

namespace {

namespace fs = std::filesystem;
namespace disks = halvora::platform::disks;
namespace gw = halvora::core::gateway;

// Builds a small sysfs tree, mount table, swap list and udev data in a temporary directory, lets
// list_disks read them through DiskRoots, and checks the result field by field. The same list then
// goes to check_disk_suitable, whose text tells which rule refused a disk. A test must lay down
// its disks, mounts and swaps before it calls list_disks. The test cards are set by a free
// function and not through the fixture's roots, so the fixture clears them before and after each
// test. Two plain tests at the end cover the bus and identity functions without a tree.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is closed, and its text on disk, when the statement
  // ends. An existing file is replaced, not extended.
  std::ofstream(p) << text << "\n";
}

// One partition for add_disk to lay down below its disk. The size counts 512-byte sectors, and dev
// is the "major:minor" text by which the mount table and the udev file names refer to it.
struct Part {
  std::string name;
  int number;
  std::uint64_t sectors;
  std::string dev;
};

class FakeSys : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the trees of parallel runs and of different tests apart.
    root_ = fs::temp_directory_path() / ("fake-sys-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process id may have left a tree behind; its links would make
    // add_disk fail, since creating a link that exists throws.
    fs::remove_all(root_);
    roots_.sys = root_ / "sys";
    roots_.mountinfo = root_ / "mountinfo";
    roots_.swaps = root_ / "swaps";
    roots_.udev_data = root_ / "udev";
    roots_.dev = root_ / "dev";
    fs::create_directories(roots_.sys / "block");
    // The default is a machine with nothing mounted and no swap: an empty mount table and a swap
    // list with just its header.
    put(roots_.mountinfo, "");
    put(roots_.swaps, "Filename Type Size Used Priority");
    fs::create_directories(roots_.udev_data);
    disks::set_test_cards({});
  }
  void TearDown() override {
    disks::set_test_cards({});
    fs::remove_all(root_);
  }

  // A disk whose device lives under `device_dir` (relative to sys), linked from sys/block/<name>.
  fs::path add_disk(const std::string& name, const std::string& device_dir, std::uint64_t sectors,
                    const std::string& dev, bool removable = false, bool ro = false, const std::string& model = "",
                    std::vector<Part> parts = {}, const std::string& diskseq = "7") {
    // The attributes go into the real device directory. sys/block gets just a link to it, as in a
    // real sysfs.
    const fs::path dir = roots_.sys / device_dir / "block" / name;
    put(dir / "size", std::to_string(sectors));
    put(dir / "ro", ro ? "1" : "0");
    put(dir / "removable", removable ? "1" : "0");
    put(dir / "dev", dev);
    put(dir / "diskseq", diskseq);
    if (!model.empty()) {
      put(roots_.sys / device_dir / "model", model);
      // The model belongs to the device, two levels above the disk, so the link target comes out
      // as "../..". Without a model there is no "device" link at all.
      fs::create_directory_symlink(fs::relative(roots_.sys / device_dir, dir), dir / "device");
    }
    for (const auto& p : parts) {
      put(dir / p.name / "partition", std::to_string(p.number));
      put(dir / p.name / "size", std::to_string(p.sectors));
      put(dir / p.name / "dev", p.dev);
    }
    // Following this link gives the full device path, and that path is where parts such as usb2 or
    // ata1 appear. The target is relative, so it stays inside the fake tree.
    fs::create_directory_symlink(fs::relative(dir, roots_.sys / "block"), roots_.sys / "block" / name);
    return dir;
  }
  // Replaces the whole mount table, so a test passes all its lines in one call.
  void mounts(const std::string& text) { put(roots_.mountinfo, text); }

  // The reference points into the list, which must outlive it. A missing disk fails the test but
  // still returns an empty entry, so the checks after it can run.
  const disks::DiskInfo& find(const std::vector<disks::DiskInfo>& list, const std::string& name) {
    for (const auto& d : list)
      if (d.id == name) return d;
    ADD_FAILURE() << name << " is not listed";
    static disks::DiskInfo none;
    return none;
  }
  // Empty text means the disk is suitable; otherwise it is the refusal a person would read.
  std::string rule(const std::vector<disks::DiskInfo>& list, const std::string& name) {
    auto ok = gw::check_disk_suitable(find(list, name));
    return ok ? "" : ok.error();
  }

  fs::path root_;
  disks::DiskRoots roots_;
};

constexpr const char* kUsbReader = "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";

TEST_F(FakeSys, CardInUsbReaderIsListedWithPartitionsMountsAndIdentity) {
  // The partitions are given in the order 2, 1 and are expected back by number. The spaces round
  // the model must be gone in the result.
  add_disk("sdb", kUsbReader, 62333952, "8:16", true, false, "  SD Card Reader  ",
           {{"sdb2", 2, 1000, "8:18"}, {"sdb1", 1, 2000, "8:17"}});
  // The serial lies at the USB device 2-1, several levels above the disk, so it is found only by
  // walking up the device path.
  put(roots_.sys / "devices/pci0000:00/0000:00:14.0/usb2/2-1/serial", "000000264001");
  // b8:17 is the block device 8:17, which is sdb1. sdb2 has no such file, so its content stays
  // empty below.
  put(roots_.udev_data / "b8:17", "E:ID_FS_TYPE=vfat\nE:ID_FS_LABEL=boot");
  mounts("30 1 8:17 / /media/me/boot rw - vfat /dev/sdb1 rw\n");
  auto list = disks::list_disks(roots_);
  ASSERT_TRUE(list.ok()) << list.error();
  const auto& d = find(*list, "sdb");
  EXPECT_EQ(d.device_path, "/dev/sdb");
  EXPECT_EQ(d.bus, "usb");
  EXPECT_EQ(d.model, "SD Card Reader");
  EXPECT_EQ(d.size_bytes, 62333952ull * 512);
  EXPECT_TRUE(d.removable);
  EXPECT_FALSE(d.internal || d.is_virtual || d.startup_disk);
  ASSERT_EQ(d.partitions.size(), 2u);
  EXPECT_EQ(d.partitions[0].device_path, "/dev/sdb1");
  EXPECT_EQ(d.partitions[0].size_bytes, 2000u * 512);
  EXPECT_EQ(d.partitions[0].content, "vfat");
  EXPECT_EQ(d.partitions[0].label, "boot");
  EXPECT_EQ(d.partitions[0].mount_point, "/media/me/boot");
  EXPECT_EQ(d.partitions[1].content, std::nullopt);
  EXPECT_EQ(d.partitions[1].mount_point, std::nullopt);
  // The identity is made from the trimmed model, the size in bytes (62,333,952 sectors give
  // 31,914,983,424) and the "7" that add_disk writes as diskseq by default.
  EXPECT_EQ(d.identity, disks::disk_identity("000000264001", "SD Card Reader", 62333952ull * 512, "7"));
  EXPECT_EQ(rule(*list, "sdb"), "");
}

TEST_F(FakeSys, EachRuleKeepsItsDiskOffTheList) {
  const char* ata = "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
  add_disk("nvme0n1", "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", 1000000, "259:0", false, false,
           "Fast NVMe", {{"nvme0n1p1", 1, 1000, "259:1"}, {"nvme0n1p2", 2, 9000, "259:2"}});
  // Nothing mounts sda1 directly; the link to /home comes from dm-0 further down.
  add_disk("sda", ata, 2000000, "8:0", false, false, "Data disk", {{"sda1", 1, 1000, "8:1"}});
  add_disk("sdc", "devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0", 2000000, "8:32", false, false,
           "Spare disk");
  add_disk("sdd", "devices/pci0000:00/usb1/1-2/1-2:1.0/host7/target7:0:0/7:0:0:0", 500000, "8:48", true, false,
           "Stick", {{"sdd1", 1, 1000, "8:49"}, {"sdd2", 2, 1000, "8:50"}});
  add_disk("sde", "devices/pci0000:00/usb1/1-3/1-3:1.0/host8/target8:0:0/8:0:0:0", 500000, "8:64", true, true, "Locked");
  add_disk("sdf", "devices/pci0000:00/usb1/1-4/1-4:1.0/host9/target9:0:0/9:0:0:0", 0, "8:80", true, false, "Empty");
  // (256 << 30) / 512 is 536,870,912 sectors. One sector more is refused here, and sdh with
  // exactly that number passes.
  add_disk("sdg", "devices/pci0000:00/usb1/1-5/1-5:1.0/host10/target10:0:0/10:0:0:0", (256ull << 30) / 512 + 1,
           "8:96", true, false, "Huge");
  add_disk("sdh", "devices/pci0000:00/usb1/1-6/1-6:1.0/host11/target11:0:0/11:0:0:0", (256ull << 30) / 512, "8:112",
           true, false, "Exactly 256");
  // A card in a built-in slot: the removable flag is off, yet it must not be taken for an internal
  // disk.
  add_disk("mmcblk0", "devices/pci0000:00/0000:00:1a.0/mmc_host/mmc0/mmc0:aaaa", 3000000, "179:0", false, false, "SC32G");
  add_disk("loop0", "devices/virtual", 100000, "7:0");
  add_disk("dm-0", "devices/virtual", 1000, "254:0");
  // The entry under slaves says that dm-0 lies on sda1. The mount of 254:0 at /home is thereby
  // traced to dm-0, then sda1, then sda, which is refused as holding a system volume.
  fs::create_directories(roots_.sys / "devices/virtual/block/dm-0/slaves/sda1");
  mounts(
      "20 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
      "21 20 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n"
      "22 20 254:0 / /home rw - ext4 /dev/mapper/vg-home rw\n");
  // Swap is named by device path and has no mount point, so the refusal says "swap" in its place.
  put(roots_.swaps, "Filename Type Size Used Priority\n/dev/sdd2 partition 1000 0 -2");
  auto list = disks::list_disks(roots_);
  ASSERT_TRUE(list.ok()) << list.error();

  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"nvme0n1", "/dev/nvme0n1 is the startup disk."},
      {"sda", "/dev/sda holds a system volume mounted at /home."},
      {"sdc", "/dev/sdc is an internal disk."},
      {"sdd", "/dev/sdd holds a system volume mounted at swap."},
      {"sde", "/dev/sde is read-only. Check the lock switch on the card."},
      {"sdf", "/dev/sdf has no media. Insert the SD card."},
      {"sdg", "/dev/sdg is larger than 256 GB."},
      {"sdh", ""},
      {"mmcblk0", ""},
      {"loop0", "/dev/loop0 is a virtual disk."},
      {"dm-0", "/dev/dm-0 is a virtual disk."},
  };
  // One list serves all the rows, so each disk is judged with the others present, as on a real
  // machine.
  for (const auto& c : cases) EXPECT_EQ(rule(*list, c.name), c.text) << c.name;
  EXPECT_EQ(find(*list, "nvme0n1").bus, "nvme");
  EXPECT_EQ(find(*list, "sdc").bus, "ata");
  EXPECT_EQ(find(*list, "mmcblk0").bus, "mmc");
  EXPECT_EQ(find(*list, "mmcblk0").model, "SC32G");

  // A disk that breaks several rules answers the first: virtual before startup.
  auto d = find(*list, "nvme0n1");
  d.is_virtual = true;
  EXPECT_EQ(gw::check_disk_suitable(d).error(), "/dev/nvme0n1 is a virtual disk.");
  // Now three rules are broken at once, and being a partition is answered before being virtual.
  d.whole_disk = false;
  EXPECT_EQ(gw::check_disk_suitable(d).error(), "/dev/nvme0n1 is a partition, not a whole disk.");
}

// A loop device named as a test card passes for a removable USB card, where loop0 in the test
// above is refused as virtual. The read-only flag is still honoured, as loop4 shows.
TEST_F(FakeSys, TestCardIsAUsbCardWithItsRealSizeAndIdentity) {
  add_disk("loop3", "devices/virtual", 262144, "7:3", false, false, "", {}, "42");
  add_disk("loop4", "devices/virtual", 262144, "7:4", false, true, "", {}, "43");
  disks::set_test_cards({"/dev/loop3", "/dev/loop4"});
  auto list = disks::list_disks(roots_);
  ASSERT_TRUE(list.ok());
  const auto& d = find(*list, "loop3");
  EXPECT_EQ(d.bus, "usb");
  EXPECT_TRUE(d.removable);
  EXPECT_FALSE(d.is_virtual);
  EXPECT_EQ(d.size_bytes, 262144u * 512);
  // No serial and no model here, so only size and diskseq feed the identity. Both cards have the
  // same size, which leaves "42" and "43" to tell them apart.
  EXPECT_EQ(d.identity, disks::disk_identity("", "", 262144u * 512, "42"));
  EXPECT_EQ(rule(*list, "loop3"), "");
  EXPECT_EQ(rule(*list, "loop4"), "/dev/loop4 is read-only. Check the lock switch on the card.");
}

TEST(DiskBus, FromTheDevicePath) {
  // The USB and ATA paths also contain host and target parts, so the more specific bus must win
  // over "scsi". A path with no known part gives no bus instead of a guess.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "usb"},
      {"/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "nvme"},
      {"/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "ata"},
      {"/sys/devices/pci0000:00/0000:00:04.0/virtio1/block/vda", "virtio"},
      {"/sys/devices/pci0000:00/0000:00:1a.0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", "mmc"},
      {"/sys/devices/virtual/block/loop0", "virtual"},
      {"/sys/devices/LNXSYSTM:00/VMBUS:00/abc/host0/target0:0:0/0:0:0:0/block/sda", "scsi"},
      {"/sys/devices/platform/something/block/xyz", std::nullopt},
  };
  for (const auto& [path, bus] : cases) EXPECT_EQ(disks::bus_from_device_path(path), bus) << path;
}

TEST(DiskIdentity, ChangesWithEachPart) {
  // Each check below changes one argument of this base, so a field left out of the identity would
  // show up as an equal value.
  const auto base = disks::disk_identity("s", "m", 1, "1");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_NE(base, disks::disk_identity("s2", "m", 1, "1"));
  EXPECT_NE(base, disks::disk_identity("s", "m2", 1, "1"));
  EXPECT_NE(base, disks::disk_identity("s", "m", 2, "1"));
  EXPECT_NE(base, disks::disk_identity("s", "m", 1, "2"));
  // Fields are kept apart: moving a character from one to the next changes the identity.
  EXPECT_NE(disks::disk_identity("ab", "c", 1, "1"), disks::disk_identity("a", "bc", 1, "1"));
}

}  // namespace
