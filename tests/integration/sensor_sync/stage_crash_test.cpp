// A process killed while it stages a large manifest over an older one leaves the older or the newer
// manifest whole, never none and never a broken one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "core/sensor_sync/manifest_store.hpp"
#include "tests/support/temp_folder.hpp"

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

// The staging file of a writer killed before its rename (as large as the manifest) goes at a later
// staging once it is old enough; a fresh one stays, as it may still be a writer's.
TEST(StageCrash, StagingLeftByAKilledWriterGoesAtALaterStaging) {
  const auto crasher = (fs::read_symlink("/proc/self/exe").parent_path() / "manifest_stage_crasher").string();
  const halvora::test::TempFolder folder("stage-left");
  const auto root = folder.path();
  const ManifestDir dir{root / "app.halvora.desktop" / kManifestDirName, kManifestKind};
  const auto run = [&](int count, const char* step) {
    const std::string cmd = "'" + crasher + "' '" + root.string() + "' " + std::to_string(count) + " " + step;
    return std::system(cmd.c_str());
  };
  const auto staging_files = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir.path)) {
      if (e.path().extension() == ".tmp") found.push_back(e.path());
    }
    return found;
  };
  ASSERT_EQ(run(10, "none"), 0);
  EXPECT_NE(run(20'000, "temp"), 0);
  const auto left = staging_files();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename().string().rfind(".pending-2701131777-", 0), 0u) << left[0];
  EXPECT_GT(fs::file_size(left[0]), 1'000'000u);
  std::ofstream(dir.path / "notes.tmp") << "kept";

  ASSERT_EQ(run(10, "none"), 0);
  EXPECT_EQ(staging_files().size(), 2u) << "a fresh staging file is kept";

  for (const auto& p : staging_files()) fs::last_write_time(p, fs::last_write_time(p) - std::chrono::minutes(5));
  ASSERT_EQ(run(10, "none"), 0);
  const auto after = staging_files();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].filename(), "notes.tmp");
  auto found = inspect_sync_manifest_in(dir, 2701131777);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->readings.size(), 10u);
}

}  // namespace
}  // namespace halvora::core::sensor_sync
