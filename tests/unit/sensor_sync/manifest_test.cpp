// Staging on disk and reconciliation of a fresh download with a staged one; the upload's route,
// query and cloud body.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/controller/cloud_calls.hpp"
#include "core/sensor_sync/manifest_store.hpp"
#include "core/sensor_sync/upload.hpp"

namespace halvora::core::sensor_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Too large for a signed 32-bit integer. Several tests spell out the file prefix
// pending-2701131777- by hand, so a new value here needs those literals changed too.
constexpr std::int64_t kSerial = 2701131777;
const TimePoint kT0{seconds(1'755'598'500)};

// A distinct reading per sequence number, as a sensor would have logged it.
SensorReading reading(int seq, std::int64_t serial = kSerial) {
  SensorReading r;
  r.serial_number = serial;
  // A higher number means an earlier stamp: reading(10) is at kT0 - 10 s and reading(9) at kT0 - 9
  // s, one second apart whatever interval the manifest declares.
  r.time = kT0 - seconds(seq);
  r.source = "ble-desktop";
  // Repeats every 23 numbers, so reading(1) and reading(24) agree here and are told apart by
  // cal_vwc, 1 against 24.
  r.air_temp = seq % 23;
  r.cal_vwc = seq;
  r.raw_vwc = seq + 5;
  return r;
}

// Readings of sequence numbers newest first: seqs(10, 5) = 10, 9, ..., 6.
std::vector<SensorReading> seqs(int newest, int count) {
  std::vector<SensorReading> out;
  for (int i = 0; i < count; ++i) out.push_back(reading(newest - i));
  return out;
}

// The counters are passed apart from the list, so a test can let them disagree with it or describe
// a partial download, such as 40 readings received of 100.
SyncManifest manifest(std::vector<SensorReading> rs, std::uint32_t received, std::uint32_t total) {
  SyncManifest m;
  m.serial_number = kSerial;
  m.interval = 60;
  m.firmware_version = "4.1.2";
  m.points_received = received;
  m.total_points = total;
  m.readings = std::move(rs);
  return m;
}

// Gives each test its own folder tree. Process id and test name are both in the path, so test
// processes running side by side don't delete each other's files. dir_ is only a path at first:
// write() or the first successful staging creates the folder, so tests can also see how a missing
// one is treated.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("manifest-test-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    dir_ = ManifestDir{root_ / kManifestDirName, kManifestKind};
  }
  void TearDown() override { fs::remove_all(root_); }
  // Sorted because directory_iterator gives no fixed order; a missing folder counts as empty.
  // Temporary files would be listed too, since nothing is filtered.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (fs::exists(dir_.path))
      for (const auto& e : fs::directory_iterator(dir_.path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Plants files without the store's naming and checks. The stream is a temporary, so the file is
  // flushed and closed by the end of its statement.
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories(dir_.path);
    std::ofstream(dir_.path / name) << text;
  }
  fs::path root_;
  ManifestDir dir_;
};

TEST_F(Staging, ValidationRules) {
  auto other = manifest(seqs(3, 3), 3, 3);
  other.readings[1].serial_number = 7;
  auto v2 = manifest(seqs(3, 3), 3, 3);
  v2.version = 2;
  auto v3 = v2;
  v3.version = 3;
  const struct {
    const char* name;
    SyncManifest m;
    bool valid;
  } cases[] = {
      {"reading of another sensor", other, false},
      {"empty", manifest({}, 0, 0), false},
      {"100,000 readings", manifest(seqs(100'000, 100'000), 1, 1), true},
      {"100,001 readings", manifest(seqs(100'001, 100'001), 1, 1), false},
      {"version 2", v2, true},
      {"version 3", v3, false},
      // A last frame that overshoots brings more points than declared: still staged.
      {"more received than declared", manifest(seqs(23, 23), 23, 20), true},
  };
  // The two size rows declare only 1 point, yet 100,000 readings pass, so validation doesn't hold
  // the list against the counters. The limit is on the list itself: 100,000 is in, 100,001 is out.
  for (const auto& c : cases) {
    auto r = validate_sync_manifest(c.m, kSerial);
    EXPECT_EQ(r.ok(), c.valid) << c.name;
    if (r) {
      EXPECT_EQ(r->version, 1) << c.name;
    } else {
      EXPECT_EQ(r.error(), "storage error: BLE sync manifest failed validation");
    }
  }
  EXPECT_FALSE(persist_sync_manifest_in(dir_, other));
  EXPECT_EQ(names(), std::vector<std::string>{});
  // Staging checks the same rules on the manifest in place (the size rule is shown above), and
  // stages a version 2 manifest as version 1.
  for (const auto& c : cases) {
    if (c.m.readings.size() <= 100) {
      EXPECT_EQ(static_cast<bool>(persist_sync_manifest_in(dir_, c.m)), c.valid) << c.name;
    }
  }
  // The loop last staged the 23-reading manifest. Getting v2's three readings back shows that the
  // later staging took its place.
  ASSERT_TRUE(persist_sync_manifest_in(dir_, v2));
  const auto staged = inspect_sync_manifest_in(dir_, kSerial);
  ASSERT_TRUE(staged && *staged);
  EXPECT_EQ((*staged)->version, 1);
  EXPECT_EQ((*staged)->readings, v2.readings);
}

TEST_F(Staging, NewerReplacesOlderAndOtherSensorsStay) {
  // The folder doesn't exist yet. Neither call treats that as an error: inspecting finds nothing
  // and clearing succeeds.
  EXPECT_EQ(inspect_sync_manifest_in(dir_, kSerial).value(), std::nullopt);
  EXPECT_TRUE(clear_sync_manifest_in(dir_, kSerial));
  write("pending-27011317770-00000000000000000001-1.json", "{}");  // a serial with the same first digits
  ASSERT_TRUE(persist_sync_manifest_in(dir_, manifest(seqs(5, 5), 5, 5)));
  ASSERT_TRUE(persist_sync_manifest_in(dir_, manifest(seqs(9, 9), 9, 9)));
  const auto files = names();
  ASSERT_EQ(files.size(), 2u);
  // The dash sorts before the digit 0, so this sensor's file comes first. Matching on the bare
  // digits, without the dash after them, would have removed the other sensor's file as well.
  EXPECT_EQ(files[1], "pending-27011317770-00000000000000000001-1.json");
  EXPECT_TRUE(files[0].starts_with("pending-2701131777-")) << files[0];
  EXPECT_TRUE(files[0].ends_with("-" + std::to_string(::getpid()) + ".json")) << files[0];
  // After the prefix come a number padded to 20 digits, a dash, the process id and the five
  // characters of .json. The fixed width makes text order and number order agree.
  EXPECT_EQ(files[0].size(), std::string("pending-2701131777-").size() + 20 + 1 + std::to_string(::getpid()).size() + 5);
  EXPECT_EQ(inspect_sync_manifest_in(dir_, kSerial).value()->readings.size(), 9u);
  ASSERT_TRUE(clear_sync_manifest_in(dir_, kSerial));
  EXPECT_EQ(names().size(), 1u);
}

// A bad file must not hide a good one, whichever has the higher number. First the truncated file
// is number 2 and the valid one number 1; then number 3 is valid while 1 and 2 are both bad.
// Either way the four readings are found.
TEST_F(Staging, CorruptFilesAreSkippedAndReportedOnlyWhenNothingIsValid) {
  const std::string valid = serialize_sync_manifest(manifest(seqs(4, 4), 4, 4));
  write("pending-2701131777-00000000000000000002-1.json", "{\"version\":");
  write("pending-2701131777-00000000000000000001-1.json", valid);
  EXPECT_EQ(inspect_sync_manifest_in(dir_, kSerial).value()->readings.size(), 4u);
  write("pending-2701131777-00000000000000000003-1.json", valid);
  write("pending-2701131777-00000000000000000001-1.json", "[]");
  EXPECT_EQ(inspect_sync_manifest_in(dir_, kSerial).value()->readings.size(), 4u);

  fs::remove_all(dir_.path);
  // The first 12 characters are {"version":1 and the replacement is just as long, so the text
  // still parses and it is the version rule that refuses it.
  write("pending-2701131777-00000000000000000001-1.json",
        serialize_sync_manifest(manifest(seqs(4, 4), 4, 4)).replace(0, 12, "{\"version\":3"));
  auto r = inspect_sync_manifest_in(dir_, kSerial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "storage error: cannot recover BLE sync manifest: storage error: BLE sync manifest failed validation");
  // Its contents are valid, so reading it would turn the failure below into a success.
  write(".pending-2701131777-00000000000000000009-1.tmp", valid);  // never read
  EXPECT_FALSE(inspect_sync_manifest_in(dir_, kSerial));
}

// Manifests are never reached through links: a manifest that is a link is not read, and a manifest
// folder that is a link is refused before anything is written, read or removed where it points.
TEST_F(Staging, LinksAreNotFollowed) {
  const std::string valid = serialize_sync_manifest(manifest(seqs(4, 4), 4, 4));
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere" / "manifest.json") << valid;
  fs::create_directories(dir_.path);
  fs::create_symlink(root_ / "elsewhere" / "manifest.json",
                     dir_.path / "pending-2701131777-00000000000000000001-1.json");
  auto r = inspect_sync_manifest_in(dir_, kSerial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "storage error: cannot recover BLE sync manifest: BLE sync manifest " +
                           (dir_.path / "pending-2701131777-00000000000000000001-1.json").string() +
                           " is a symbolic link, which Halvora does not follow; put the file itself in its place, "
                           "or remove the link, and try again");

  // remove_all deletes the link itself and not what it points at, so elsewhere/manifest.json is
  // still there to copy.
  fs::remove_all(dir_.path);
  fs::create_directory_symlink(root_ / "elsewhere", dir_.path);
  // With a properly named manifest behind the folder link, following it would give inspect
  // something to read and clear something to delete.
  fs::copy_file(root_ / "elsewhere" / "manifest.json", root_ / "elsewhere" / "pending-2701131777-00000000000000000001-1.json");
  const std::string folder_text = "storage error: BLE sync manifest folder " + dir_.path.string() +
                                  " is a symbolic link, which Halvora does not follow; put the file itself in its "
                                  "place, or remove the link, and try again";
  auto persisted = persist_sync_manifest_in(dir_, manifest(seqs(5, 5), 5, 5));
  ASSERT_FALSE(persisted);
  EXPECT_EQ(persisted.error(), folder_text);
  auto inspected = inspect_sync_manifest_in(dir_, kSerial);
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error(), folder_text);
  auto cleared = clear_sync_manifest_in(dir_, kSerial);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), folder_text);
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(root_ / "elsewhere")) there.push_back(e.path().filename().string());
  std::sort(there.begin(), there.end());
  EXPECT_EQ(there, (std::vector<std::string>{"manifest.json", "pending-2701131777-00000000000000000001-1.json"}));
}

// A full disk: the staging fails, leaves no temporary file and the earlier manifest stands. Runs in
// a child with a private mount of a tiny tmpfs (skipped where namespaces are not allowed).
TEST_F(Staging, FullDiskKeepsTheEarlierManifest) {
  fs::create_directories(root_);
  // Assertions made in the child wouldn't reach the parent's result, so it reports through its
  // exit code: 77 for not possible here, 10 to 13 for a failed check. It must leave by _exit;
  // returning would run the rest of the test program a second time.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A new mount namespace alone needs privileges. The second attempt adds a user namespace, in
    // which an ordinary user holds them, where the system allows that.
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    // The private propagation set above keeps this mount out of the parent's view, and it goes
    // away with the child. 256 KiB has room for five readings but not for 5,000, whose JSON takes
    // well over 100 bytes each, more than 500,000 bytes in all.
    if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=256k") != 0) ::_exit(77);
    // A later failed check overwrites an earlier code, so the parent sees the last one that
    // failed.
    int code = 0;
    if (!persist_sync_manifest_in(dir_, manifest(seqs(5, 5), 5, 5))) code = 10;
    auto big = persist_sync_manifest_in(dir_, manifest(seqs(5000, 5000), 5000, 5000));
    if (big || !big.error().starts_with("storage error: cannot persist BLE sync manifest: No space left on device")) {
      code = 11;
    }
    auto kept = inspect_sync_manifest_in(dir_, kSerial);
    if (!kept || !*kept || (*kept)->readings.size() != 5) code = 12;
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir_.path)) {
      (void)e;
      ++files;
    }
    // The count includes temporary files, so 1 means that the earlier manifest is alone in the
    // folder.
    if (files != 1) code = 13;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- reconciliation --------------------------------------------------------------------------------

const SyncManifest& single(const ManifestReconciliation& r) { return std::get<ReconcileSingle>(r).manifest; }

TEST(Reconcile, AlignsOnTheSameLoggedPoints) {
  // Identical: the staged manifest comes back, persistence included.
  auto staged = manifest(seqs(100, 100), 100, 100);
  // Set away from the default, so the staged manifest can be told from one rebuilt out of the
  // fresh readings.
  staged.persistence = ManifestPersistence::Confirmed;
  auto fresh = seqs(100, 100);
  for (auto& r : fresh) {
    r.time += seconds(7);  // another anchor, other raw values: still the same points
    r.raw_vwc = 1;
    r.source = "other";
  }
  auto same = reconcile_pending_readings(staged, kSerial, 60, "4.1.2", 100, 100, fresh);
  EXPECT_EQ(single(same).readings, staged.readings);
  EXPECT_EQ(single(same).persistence, ManifestPersistence::Confirmed);

  // The log grew by 5 newer points: k = -5, the new ones timed one interval apart above P[0].
  auto grown = reconcile_pending_readings(staged, kSerial, 60, "4.1.2", 105, 105, seqs(105, 105));
  // single() returns a reference into its argument, so the result must stay in a named variable.
  // It throws if the outcome was a divergence, which fails the test.
  const auto& g = single(grown);
  ASSERT_EQ(g.readings.size(), 105u);
  EXPECT_EQ(g.persistence, ManifestPersistence::Pending);
  // The new points run from 300 s above the staged P[0] at i = 0 down to 60 s above it at i = 4.
  // The fresh readings' own stamps are not used.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.readings[i].time, staged.readings[0].time + seconds(60 * (5 - i)));
  EXPECT_EQ(std::vector<SensorReading>(g.readings.begin() + 5, g.readings.end()), staged.readings);

  // 40 of 100 were staged; the full download starts with them: k = 0.
  auto part = manifest(seqs(100, 40), 40, 100);
  // part holds numbers 100 to 61, so the merge adds 60 to 1, timed downwards from the last staged
  // point: index 40 is 60 s before it, index 99 is 60 steps or 3,600 s before it.
  auto full = reconcile_pending_readings(part, kSerial, 60, "4.1.2", 100, 100, seqs(100, 100));
  const auto& f = single(full);
  ASSERT_EQ(f.readings.size(), 100u);
  EXPECT_EQ(std::vector<SensorReading>(f.readings.begin(), f.readings.begin() + 40), part.readings);
  EXPECT_EQ(f.readings[40].time, part.readings[39].time - seconds(60));
  EXPECT_EQ(f.readings[99].time, part.readings[39].time - seconds(60 * 60));
  EXPECT_EQ(f.readings[40].cal_vwc, 60);
}

TEST(Reconcile, AnythingAmbiguousDiverges) {
  auto staged = manifest(seqs(100, 10), 10, 10);
  // Numbers 100 to 91 and 500 to 491 share no cal_vwc, so there is no overlap to align on. Both
  // sides come back whole, with nothing merged or dropped.
  auto unrelated = reconcile_pending_readings(staged, kSerial, 60, "4.1.2", 10, 10, seqs(500, 10));
  ASSERT_TRUE(std::holds_alternative<ReconcileDiverged>(unrelated));
  EXPECT_EQ(std::get<ReconcileDiverged>(unrelated).pending, staged);
  EXPECT_EQ(std::get<ReconcileDiverged>(unrelated).current.readings, seqs(500, 10));

  // The fresh point occurs twice in the staged log and the counters name no offset.
  auto twice = manifest({reading(1), reading(1)}, 2, 2);
  auto tie = reconcile_pending_readings(twice, kSerial, 60, "4.1.2", 1, 1, {reading(1)});
  EXPECT_TRUE(std::holds_alternative<ReconcileDiverged>(tie));

  // Merging would give 100,001 readings.
  auto big = manifest(seqs(100'000, 100'000), 100'000, 100'000);
  // Number 100,000 overlaps and 100,001 is new, so the alignment is clear. It is the size that
  // rules the merge out, one over the 100,000 readings that validation accepts.
  auto over = reconcile_pending_readings(big, kSerial, 60, "4.1.2", 2, 2, {reading(100'001), reading(100'000)});
  EXPECT_TRUE(std::holds_alternative<ReconcileDiverged>(over));

  // Nothing staged: the download alone.
  auto none = reconcile_pending_readings(std::nullopt, kSerial, 60, "4.1.2", 3, 3, seqs(3, 3));
  EXPECT_EQ(single(none).readings, seqs(3, 3));
}

// --- upload pieces -----------------------------------------------------------------------------------

TEST(StorageRoute, ChoiceAndRefusals) {
  StorageTarget edge;
  edge.timescale_api_url = "https://edge.example:8443";
  edge.supabase_url = "https://edge.example:8443/";
  StorageTarget cloud;
  cloud.project_id = " halvora-test ";
  cloud.region = "  ";
  StorageTarget bad_project = cloud;
  // Placed in the cloud host name, the slash would end the host at us-central1-evil.example,
  // outside the cloud functions domain.
  bad_project.project_id = "evil.example/x";
  StorageTarget bad_region = cloud;
  bad_region.region = "Us-Central1";
  StorageTarget mixed = edge;
  // Only one of the two URLs moves, so they no longer share an origin. The http targets below
  // change both together, so that scheme and host decide the outcome and not a mismatch.
  mixed.timescale_api_url = "https://other.example:8443";
  StorageTarget remote_http = edge;
  remote_http.timescale_api_url = "http://10.1.2.3:3001";
  remote_http.supabase_url = remote_http.timescale_api_url;
  StorageTarget local_http = edge;
  local_http.timescale_api_url = "http://127.0.0.1:3001";
  local_http.supabase_url = local_http.timescale_api_url;
  StorageTarget blank_project;
  blank_project.project_id = " ";
  const struct {
    const char* name;
    std::string token;
    StorageTarget target;
    std::string expected;  // the URL, or the refusal
    bool ok;
  } cases[] = {
      {"spaces for a token", "   ", cloud, kNoTokenText, false},
      {"cloud with the default region", "t", cloud,
       "https://us-central1-halvora-test." + std::string(controller::cloud_functions_domain()) +
           "/HalvoraV1UploadSyncData08192025",
       true},
      {"project that is no host label", "t", bad_project, kBadCloudHostText, false},
      {"region that is no host label", "t", bad_region, kBadCloudHostText, false},
      {"no Edge", "t", blank_project, kNoTargetText, false},
      {"two origins", "t", mixed, kOriginMismatchText, false},
      {"remote plain http", "t", remote_http, kRemoteHttpText, false},
      {"loopback plain http", "t", local_http, "http://127.0.0.1:3001", true},
      {"https Edge", "t", edge, "https://edge.example:8443", true},
  };
  for (const auto& c : cases) {
    auto r = resolve_storage_route(c.token, c.target);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(r ? r->url : r.error(), c.expected) << c.name;
  }
  // What the screens name as the destination is where such a sync would go: nothing where it stops
  // for want of a target or on a target it would refuse.
  StorageTarget upper = edge;
  // Letter case, the default port and the trailing slash are all normalised away, so both strings
  // give one origin.
  upper.timescale_api_url = "https://EDGE.example:443/";
  upper.supabase_url = "https://EDGE.example:443";
  StorageTarget cloud_region = cloud;
  cloud_region.region = " us-central1 ";
  using K = SyncDestination::Kind;
  const struct {
    const char* name;
    StorageTarget target;
    K kind;
    std::string origin, project;
    std::optional<std::string> region;
  } places[] = {
      {"nothing chosen", default_storage_target(), K::None, "", "", std::nullopt},
      {"no Edge, blank project", blank_project, K::None, "", "", std::nullopt},
      {"two origins", mixed, K::None, "", "", std::nullopt},
      {"remote plain http", remote_http, K::None, "", "", std::nullopt},
      {"project that is no host label", bad_project, K::None, "", "", std::nullopt},
      {"loopback plain http", local_http, K::Edge, "http://127.0.0.1:3001", "", std::nullopt},
      {"https Edge", edge, K::Edge, "https://edge.example:8443", "", std::nullopt},
      {"default port, upper-case host", upper, K::Edge, "https://edge.example", "", std::nullopt},
      {"cloud, blank region", cloud, K::Cloud, "", "halvora-test", std::nullopt},
      {"cloud with its region", cloud_region, K::Cloud, "", "halvora-test", "us-central1"},
  };
  // No token is needed to name a destination. With a blank region the route above fills in
  // us-central1, while the destination leaves the region unset.
  for (const auto& p : places) {
    const auto d = sync_destination(p.target);
    EXPECT_EQ(d.kind, p.kind) << p.name;
    EXPECT_EQ(d.origin, p.origin) << p.name;
    EXPECT_EQ(d.project_id, p.project) << p.name;
    EXPECT_EQ(d.region, p.region) << p.name;
  }
  EXPECT_FALSE(is_dns_label(std::string(64, 'a')));
  EXPECT_FALSE(is_dns_label("-a"));
  EXPECT_TRUE(is_dns_label("a-1"));
}

TEST(EdgeBulk, QueryListsTheBatchSerialsAsText) {
  std::vector<SensorReading> rs{reading(1, 1000), reading(2, 999), reading(3, 1000), reading(4, 5)};
  // Each serial appears once, in text order: 1000, 5, 999, where number order would put 5 first.
  // %2C is a comma encoded for a URL.
  EXPECT_EQ(edge_serials_query(rs, 0, 4), "1000%2C5%2C999");
  // The range is half open: 1 to 2 takes index 1 alone, and 1 to 3 below takes two readings.
  EXPECT_EQ(edge_serials_query(rs, 1, 2), "999");
  // ordered_json keeps the keys as they stand in the text. Plain json would sort them, and the
  // first-key check would then say nothing about the body.
  const auto body = nlohmann::ordered_json::parse(edge_bulk_body(rs, 1, 3));
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body["readings"].size(), 2u);
  EXPECT_EQ(body["readings"][0].begin().key(), "serial_number");
}

TEST(CloudBody, SortedKeysOnePointPerSecond) {
  std::vector<SensorReading> rs{reading(0), reading(0), reading(5)};
  // With now at kT0 + 10 s this reading is 10.3 s old and the first is 10 s old. Both count as
  // second 10, which leaves the points at 10 and 15.
  rs[1].time -= milliseconds(300);  // the same whole second as the first: dropped
  const auto body = cloud_upload_body(rs, 0x1A2B, kT0 + seconds(10));
  EXPECT_EQ(body.points, 2u);
  EXPECT_EQ(body.dropped, 1u);
  const auto doc = nlohmann::json::parse(body.json);  // std::map: sorted keys on output
  // Parsing sorts the keys and dump() writes no spaces, so the texts match only if the body was
  // already sorted and compact.
  EXPECT_EQ(body.json, doc.dump());
  EXPECT_EQ(doc["data"]["serialNumber"], "00001A2B");
  EXPECT_EQ(doc["data"]["upTime"], 0);
  EXPECT_EQ(doc["data"]["location"], "desktop-ble-sync");
  EXPECT_EQ(doc["data"]["points"][0]["seconds_in_past"], 10);
  EXPECT_EQ(doc["data"]["points"][1]["seconds_in_past"], 15);
  EXPECT_EQ(doc["data"]["points"][0].size(), 14u);
  // A field without a value is written as null and not left out.
  EXPECT_TRUE(doc["data"]["points"][0]["device_vwc"].is_null());
}

}  // namespace
}  // namespace halvora::core::sensor_sync
