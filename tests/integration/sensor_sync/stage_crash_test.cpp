// A process killed while it stages a large manifest over an older one leaves the older or the newer
// manifest whole, never none and never a broken one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/sensor_sync/manifest_store.hpp"

namespace halvora::core::sensor_sync {
namespace {

namespace fs = std::filesystem;

TEST(StageCrash, KillAtEveryStepLeavesTheOldOrTheNewManifest) {
  const auto crasher = (fs::read_symlink("/proc/self/exe").parent_path() / "manifest_stage_crasher").string();
  ASSERT_TRUE(fs::exists(crasher)) << crasher;
  const auto root = fs::temp_directory_path() / ("stage-crash-" + std::to_string(::getpid()));
  const ManifestDir dir{root / "app.halvora.desktop" / kManifestDirName, kManifestKind};
  const auto run = [&](int count, const char* step) {
    const std::string cmd = "'" + crasher + "' '" + root.string() + "' " + std::to_string(count) + " " + step;
    return std::system(cmd.c_str());
  };
  // The largest manifest a sensor can leave once; smaller ones elsewhere keep the test quick.
  const struct {
    const char* step;
    int count;
    std::size_t expected;  // readings of the manifest found afterwards
  } cases[] = {{"temp", 20'000, 10}, {"renamed", 100'000, 100'000}, {"flushed", 20'000, 20'000}};
  for (const auto& c : cases) {
    fs::remove_all(root);
    ASSERT_EQ(run(10, "none"), 0);
    EXPECT_NE(run(c.count, c.step), 0) << c.step;
    auto found = inspect_sync_manifest_in(dir, 2701131777);
    ASSERT_TRUE(found) << c.step << ": " << found.error();
    ASSERT_TRUE(found->has_value()) << c.step;
    EXPECT_EQ((*found)->readings.size(), c.expected) << c.step;
    EXPECT_EQ((*found)->readings.back().cal_vwc, static_cast<double>(c.expected)) << c.step;
    // A later staging removes whatever the killed one left behind.
    ASSERT_EQ(run(10, "none"), 0);
    std::size_t json = 0;
    for (const auto& e : fs::directory_iterator(dir.path)) json += e.path().extension() == ".json";
    EXPECT_EQ(json, 1u) << c.step;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace halvora::core::sensor_sync
