// Reading images as they go onto the card (raw, gzip with several members, damaged gzip), the FAT
// partition of the image's table, and redirect targets of the download.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>

#include "core/net/http_download.hpp"
#include "platform/disks/disks.hpp"
#include "platform/disks/image_source.hpp"

namespace {

namespace fs = std::filesystem;
namespace disks = halvora::platform::disks;

// Makes image files in a temporary directory and reads them back through ImageSource and
// read_image_fat_partition, raw and compressed. gzip, pattern and mbr build the contents in
// memory, write puts them on disk, and read_all turns a whole read into either the bytes or an
// error text. The last test needs no files and checks how a redirect target is resolved against
// the download's address.
std::string gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the largest possible output, so a single call with Z_FINISH can complete
  // the stream without a loop.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case; without the cut, the spare zero bytes would follow
  // the member and spoil a joined file.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gateway-image-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  // Reads until a call returns 0 bytes. On an error the bytes read so far are dropped and the text
  // starts with "ERROR ", so one comparison covers both outcomes.
  std::string read_all(const fs::path& p, bool compressed, std::size_t step) {
    auto src = disks::ImageSource::open(p, compressed);
    EXPECT_TRUE(src.ok());
    std::string out, buf(step, '\0');
    for (;;) {
      auto n = (*src)->read(buf.data(), step);
      if (!n) return "ERROR " + n.error();
      if (*n == 0) return out;
      out.append(buf.data(), *n);
    }
  }
  fs::path dir_;
};

// The values repeat after 251 bytes, which does not divide the read sizes used here, so a lost or
// doubled block shows up. Seed 1 starts with 1, 32, 63.
std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

TEST_F(ImageFiles, GzipWithSeveralMembersIsReadWhole) {
  // The seam lies at byte 3,000,000 of 4,000,001. With full reads of 999,983 bytes the fourth
  // starts at 2,999,949 and crosses it after 51 bytes.
  const auto a = pattern(3'000'000, 1), b = pattern(1'000'001, 2);
  const auto file = write("multi.img.gz", gzip(a) + gzip(b));
  // Reads of any size see the same bytes, also where a read spans the members' seam.
  for (std::size_t step : {std::size_t{4} << 20, std::size_t{4096}, std::size_t{999'983}})
    EXPECT_EQ(read_all(file, true, step), a + b) << step;
  EXPECT_EQ(read_all(write("raw.img", a), false, 1 << 20), a);
}

TEST_F(ImageFiles, DamagedGzipIsAnError) {
  const auto z = gzip(pattern(2'000'000, 3));
  EXPECT_EQ(read_all(write("cut.img.gz", z.substr(0, z.size() / 2)), true, 1 << 20),
            "ERROR Cannot read the image: the compressed image ends early.");
  auto bad = z;
  // One changed byte can break the stream in different ways, so just the start of the error text
  // is compared.
  bad[bad.size() / 2] ^= 0x55;
  EXPECT_EQ(read_all(write("bad.img.gz", bad), true, 1 << 20).rfind("ERROR Cannot read the image: ", 0), 0u);
  EXPECT_EQ(read_all(write("plain.img.gz", pattern(1000, 1)), true, 1 << 20).rfind("ERROR Cannot read the image: ", 0), 0u);
}

// A 1 MiB image with a partition table at byte 446, 16 bytes a slot; slot 1 starts at 462. Slots
// not given stay zero.
std::string mbr(std::initializer_list<std::tuple<int, unsigned, std::uint32_t, std::uint32_t>> entries) {
  std::string s(1 << 20, '\0');
  for (const auto& [slot, type, start, count] : entries) {
    char* e = s.data() + 446 + 16 * slot;
    e[4] = static_cast<char>(type);
    // Start and count are stored low byte first: 2048 is 0x800 and becomes 00 08 00 00.
    for (int k = 0; k < 4; ++k) {
      e[8 + k] = static_cast<char>(start >> (8 * k));
      e[12 + k] = static_cast<char>(count >> (8 * k));
    }
  }
  s[510] = '\x55';
  s[511] = '\xAA';
  return s;
}

TEST_F(ImageFiles, FirstFatPartitionOfTheTable) {
  // Slot 0 is not FAT and is passed over; slot 2 is FAT but comes later. Slot 1 gives offset
  // 1,048,576 and size 67,108,864.
  const auto table = mbr({{0, 0x83, 100, 50}, {1, 0x0c, 2048, 131072}, {2, 0x0b, 300000, 10}});
  for (bool gz : {false, true}) {
    auto file = gz ? write("t.wic.gz", gzip(table)) : write("t.wic", table);
    auto fat = disks::read_image_fat_partition(file, gz);
    ASSERT_TRUE(fat.ok()) << fat.error();
    EXPECT_EQ(fat->offset, 2048u * 512);
    EXPECT_EQ(fat->size, 131072u * 512);
  }
  const std::pair<const char*, std::string> none[] = {
      {"linux-only.img", mbr({{0, 0x83, 2048, 1000}})},
      {"no-signature.img", std::string(4096, '\0')},
      {"short.img", "tiny"},
      {"gpt.img", mbr({{0, 0xee, 1, 100000}})},
  };
  for (const auto& [name, bytes] : none)
    EXPECT_EQ(disks::read_image_fat_partition(write(name, bytes), false).error(), disks::kNoFatPartition) << name;
}

TEST(DownloadRedirect, LocationIsResolvedAgainstTheUrl) {
  // The port stays for targets on the same host, while the query and the file name are dropped.
  const std::string base = "https://h.example:8443/a/b/file.gz?x=1";
  const std::pair<const char*, const char*> cases[] = {
      {"https://other.example/x.gz", "https://other.example/x.gz"},
      {"//cdn.example/y.gz", "https://cdn.example/y.gz"},
      {"/top.gz", "https://h.example:8443/top.gz"},
      {"rel.gz", "https://h.example:8443/a/b/rel.gz"},
      {"http://plain.example/z.gz", "http://plain.example/z.gz"},
  };
  for (const auto& [loc, want] : cases) EXPECT_EQ(halvora::net::resolve_location(base, loc), want) << loc;
  EXPECT_EQ(halvora::net::resolve_location(base, ""), std::nullopt);
}

}  // namespace
