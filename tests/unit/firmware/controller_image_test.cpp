// The controller's firmware files: where the signature is looked for, the checks, and that the sizes
// are checked before anything is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/controller/controller_ota.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::core::controller {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> gbl(std::size_t size) {
  std::vector<std::uint8_t> out(size, 0x5A);
  const std::uint8_t tag[] = {0xEB, 0x17, 0xA6, 0x03};
  for (std::size_t i = 0; i < 4 && i < size; ++i) out[i] = tag[i];
  return out;
}

class Files : public ::testing::Test {
 protected:
  halvora::test::TempFolder folder_{"ota-files"};  // this test's own, removed with the fixture
  void SetUp() override {
    dir = folder_.path();
  }
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = (dir / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  fs::path dir;
};

TEST(OtaFiles, SignatureNameIsAppendedNotReplaced) {
  EXPECT_EQ(default_signature_path("/x/firmware.gbl"), "/x/firmware.gbl.sig");
  EXPECT_EQ(default_signature_path("image"), "image.sig");
}

TEST(OtaFiles, ChecksInOrder) {
  const std::vector<std::uint8_t> sig(64);
  EXPECT_EQ(check_ota_image(gbl(3), sig, 96, 8).error(), "image is not a GBL (bad magic) — refusing to send");
  auto bad = gbl(100);
  bad[0] = 0;
  EXPECT_EQ(check_ota_image(bad, sig, 96, 8).error(), "image is not a GBL (bad magic) — refusing to send");
  EXPECT_TRUE(check_ota_image(gbl(kOtaBankBytes), sig, 96, 8).ok());
  EXPECT_EQ(check_ota_image(gbl(kOtaBankBytes + 1), sig, 96, 8).error(),
            "image 1572865 bytes exceeds the 1572864 byte OTA bank");
  EXPECT_EQ(check_ota_image(gbl(100), std::vector<std::uint8_t>(65), 96, 8).error(),
            "detached signature must be 64 bytes (got 65)");
  EXPECT_EQ(check_ota_image(gbl(100), std::vector<std::uint8_t>(63), 96, 8).error(),
            "detached signature must be 64 bytes (got 63)");
  EXPECT_EQ(check_ota_image(gbl(100), sig, 0, 8).error(), "invalid OTA options");
  EXPECT_EQ(check_ota_image(gbl(100), sig, 96, 0).error(), "invalid OTA options");
}

TEST_F(Files, LocatesReadsAndBoundsBeforeReading) {
  const auto image = write("a.gbl", gbl(1000));
  write("a.sig", std::vector<std::uint8_t>(64));
  // Only a.sig beside a.gbl: the signature is a.gbl.sig.
  EXPECT_EQ(load_ota_files(image, std::nullopt).error(),
            "Detached signature not found: " + image + ".sig (expected next to the GBL)");
  write("a.gbl.sig", std::vector<std::uint8_t>(64, 7));
  auto loaded = load_ota_files(image, std::nullopt);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->image, gbl(1000));
  EXPECT_EQ(loaded->signature, std::vector<std::uint8_t>(64, 7));
  // A named signature path wins.
  const auto other = write("other.sig", std::vector<std::uint8_t>(64, 9));
  EXPECT_EQ(load_ota_files(image, other)->signature, std::vector<std::uint8_t>(64, 9));
  // A directory is not an image.
  EXPECT_EQ(load_ota_files(dir.string(), std::nullopt).error(), "GBL file not found: " + dir.string());
  // Sizes are told before reading: too large an image, a signature of the wrong length.
  const auto big = write("big.gbl", gbl(kOtaBankBytes + 1));
  write("big.gbl.sig", std::vector<std::uint8_t>(64));
  EXPECT_EQ(load_ota_files(big, std::nullopt).error(), "image 1572865 bytes exceeds the 1572864 byte OTA bank");
  write("short.gbl", gbl(100));
  write("short.gbl.sig", std::vector<std::uint8_t>(63));
  EXPECT_EQ(load_ota_files((dir / "short.gbl").string(), std::nullopt).error(),
            "detached signature must be 64 bytes (got 63)");
  // Reads never take more than the bound plus one byte.
  EXPECT_EQ(read_image_file(big, 10)->size(), 11u);
}

}  // namespace
}  // namespace halvora::core::controller
