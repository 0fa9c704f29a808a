// The pin store file: reading rules, layout, replacement, limits and the damaged-store handling.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/edge_link/pin_store.hpp"
#include "core/edge_link/state_file.hpp"

namespace halvora::core::edge_link {
namespace {

namespace fs = std::filesystem;

// Both are valid stored fingerprints, 64 lower-case hex digits each, and they differ, so a
// replaced pin can be told from the old one.
const std::string kFpA(64, 'a');
const std::string kFpB = std::string(63, 'b') + "0";

// Each test has its own data folder, named after the process and the test, so tests run in
// parallel processes do not share a store.
class PinStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pins-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process number can come round again, so a folder left by an earlier run is cleared first.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    // The path is derived from XDG_DATA_HOME, so that must be set first. pinned_fingerprint_for
    // takes no path and depends on the same variable.
    path_ = edge_pins_path().value();
  }
  void TearDown() override {
    ::chmod(root_.c_str(), 0755);
    fs::remove_all(root_);
  }
  // This goes round save_edge_pin and rewrites the file in place, which allows damaged contents
  // and stands for a change made by another program.
  void write(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  // A missing file gives an empty string, not a failure.
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Lists everything beside the store in its folder, such as staging files or a damaged store
  // moved aside. The folder must exist, or the iterator throws.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(path_.parent_path()))
      if (e.path().filename() != path_.filename()) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path root_;
  fs::path path_;
};

TEST_F(PinStoreTest, PathIsInTheDesktopDataDirectory) {
  EXPECT_EQ(path_, root_ / "app.halvora.desktop" / "edge-certificate-pins.json");
}

TEST_F(PinStoreTest, FirstSaveCreatesTheDirectoryAndTheExactLayout) {
  // No file exists yet, and the lookup answers "no pin" instead of failing.
  EXPECT_FALSE(pinned_fingerprint_for("https://a.local").has_value());
  ASSERT_TRUE(save_edge_pin(path_, "https://a.local", kFpA).ok());
  // The layout is compared byte for byte: two spaces for each level and no final newline.
  EXPECT_EQ(contents(), "{\n  \"version\": 1,\n  \"pins\": {\n    \"https://a.local\": \"" + kFpA + "\"\n  }\n}");
  EXPECT_EQ(pinned_fingerprint_for("https://a.local"), kFpA);
  EXPECT_FALSE(pinned_fingerprint_for("https://A.local").has_value());  // byte-for-byte keys
  EXPECT_TRUE(leftovers().empty());
  // The state folder is the account's alone.
  EXPECT_EQ(fs::status(path_.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(encode_edge_pins({}).value(), "{\n  \"version\": 1,\n  \"pins\": {}\n}");
}

// Reading gives an empty map for each of these faults and reports none, so a caller cannot tell
// them from a store without pins.
TEST_F(PinStoreTest, UnusableStoresReadAsEmpty) {
  const std::string good = "{\"version\":1,\"pins\":{\"https://a.local\":\"" + kFpA + "\"}}";
  struct Case {
    const char* name;
    std::string text;
  };
  // The version must be the integer 1, so 1.0 is refused. One pin that is not a string empties the
  // whole store, whereas a malformed fingerprint costs just its own entry. The last row is valid
  // JSON padded with spaces to 65537 bytes, so its size alone is at fault.
  const Case cases[] = {
      {"not JSON", "{nope"},
      {"version 2", "{\"version\":2,\"pins\":{}}"},
      {"version out of range", "{\"version\":256,\"pins\":{}}"},
      {"version as float", "{\"version\":1.0,\"pins\":{}}"},
      {"missing pins", "{\"version\":1}"},
      {"non-string pin", "{\"version\":1,\"pins\":{\"x\":5}}"},
      {"trailing garbage", good + "x"},
      {"too large", good + std::string(65537 - good.size(), ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    EXPECT_TRUE(read_edge_pins(path_).empty());
  }
  write(good + std::string(65536 - good.size(), ' '));  // exactly at the limit
  // The same JSON is read here, which shows that the rows above failed through their faults and
  // not through the sample.
  EXPECT_EQ(read_edge_pins(path_).size(), 1u);
}

// Saving reads the valid pins, adds the new one and writes the result, so whatever reading skipped
// is gone from the file afterwards.
TEST_F(PinStoreTest, InvalidEntriesAndUnknownMembersVanishAtTheNextSave) {
  write("{\"version\":1,\"extra\":true,\"pins\":{\"https://up.local\":\"" + std::string(64, 'A') +
        "\",\"https://short.local\":\"" + std::string(63, 'a') + "\",\"https://ok.local\":\"" + kFpA + "\"}}");
  EXPECT_EQ(read_edge_pins(path_), (PinMap{{"https://ok.local", kFpA}}));
  ASSERT_TRUE(save_edge_pin(path_, "https://new.local", kFpB).ok());
  // Pins are written in key order, so "new" stands before "ok" although it was added later.
  EXPECT_EQ(contents(), "{\n  \"version\": 1,\n  \"pins\": {\n    \"https://new.local\": \"" + kFpB +
                            "\",\n    \"https://ok.local\": \"" + kFpA + "\"\n  }\n}");
}

TEST_F(PinStoreTest, SaveRefusesAnInvalidFingerprintWithoutTouchingTheFile) {
  ASSERT_TRUE(save_edge_pin(path_, "https://a.local", kFpA).ok());
  const auto before = contents();
  // Saving wants the normal form and does not convert to it: capitals and colons, which
  // normalize_fingerprint accepts, are refused here.
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a') + ":", std::string(), kFpA + "0"}) {
    auto r = save_edge_pin(path_, "https://a.local", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Edge certificate fingerprint is not valid");
  }
  EXPECT_EQ(contents(), before);
}

TEST_F(PinStoreTest, SecondFingerprintReplacesTheFirst) {
  ASSERT_TRUE(save_edge_pin(path_, "https://a.local:8443", kFpA).ok());
  ASSERT_TRUE(save_edge_pin(path_, "https://a.local:8443", kFpB).ok());
  EXPECT_EQ(read_edge_pins(path_), (PinMap{{"https://a.local:8443", kFpB}}));
}

TEST_F(PinStoreTest, StoreSizeLimitRefusesTheSaveAndKeepsTheFile) {
  PinMap pins;
  // Each entry takes about 98 bytes, so 600 of them stay just under 59,000 and the store is still
  // readable.
  for (int i = 0; pins.size() < 600; ++i) pins.emplace("https://edge-" + std::to_string(i) + ".local", kFpA);
  ASSERT_LE(encode_edge_pins(pins)->size(), kPinStoreMaxBytes);
  write(encode_edge_pins(pins).value());
  const auto before = contents();
  // An origin of about 12,000 characters takes the encoded store past 70,000 bytes with a single
  // pin.
  std::string origin = "https://" + std::string(12000, 'x') + ".local";
  auto r = save_edge_pin(path_, origin, kFpB);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Too many pinned Edge certificates");
  EXPECT_EQ(contents(), before);
}

// A store that can be read but not parsed is renamed, and the save then starts from an empty map.
TEST_F(PinStoreTest, DamagedStoreIsMovedAsideNotOverwritten) {
  write("{ this is not json");
  ASSERT_TRUE(save_edge_pin(path_, "https://a.local", kFpA).ok());
  EXPECT_EQ(read_edge_pins(path_), (PinMap{{"https://a.local", kFpA}}));
  auto left = leftovers();
  ASSERT_EQ(left.size(), 1u);
  // Only the start of the name is compared, because the part after it is not fixed here.
  EXPECT_EQ(left[0].rfind("edge-certificate-pins.json.damaged-", 0), 0u) << left[0];
  std::ifstream aside(path_.parent_path() / left[0]);
  std::stringstream s;
  s << aside.rdbuf();
  EXPECT_EQ(s.str(), "{ this is not json");
}

// Unlike a damaged store, one that cannot be read is not moved aside: the save stops and what
// stands at the path remains.
TEST_F(PinStoreTest, UnreadableStoreRefusesTheSave) {
  fs::create_directories(path_);  // a folder where the file should be cannot be read
  auto r = save_edge_pin(path_, "https://a.local", kFpA);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Cannot read the Edge certificate pins: ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_directory(path_));
}

// A link in the store's place is not read through: the pins of the file it points to never count,
// a save is refused with a text that names the link, and neither the link nor that file changes.
TEST_F(PinStoreTest, LinkInPlaceOfTheStoreIsNeitherReadNorReplaced) {
  fs::create_directories(path_.parent_path());
  const auto planted = root_ / "planted-pins.json";
  // The pins in this file are valid, so code that followed the link would return kFpA in the
  // lookup below.
  std::ofstream(planted) << R"({"version":1,"pins":{"https://a.local":")" + kFpA + R"("}})";
  fs::create_symlink(planted, path_);
  EXPECT_TRUE(read_edge_pins(path_).empty());
  EXPECT_FALSE(pinned_fingerprint_for("https://a.local").has_value());
  auto r = save_edge_pin(path_, "https://b.local", kFpB);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot read the Edge certificate pins: " + path_.string() +
                           " is a symbolic link, which Halvora does not follow; put the file itself in its place, "
                           "or remove the link, and try again");
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_TRUE(leftovers().empty());
  std::ifstream in(planted);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), R"({"version":1,"pins":{"https://a.local":")" + kFpA + R"("}})");
}

TEST_F(PinStoreTest, ReadOnlyDirectoryGivesTheStagingTextAndLeavesNothing) {
  // The folder is made beforehand and then loses its write permission, so the save gets as far as
  // creating its staging file and fails there.
  fs::create_directories(path_.parent_path());
  ::chmod(path_.parent_path().c_str(), 0555);
  // Permissions do not bind root: then the save runs in a child that has dropped to "nobody".
  std::string error;
  if (::geteuid() != 0) {
    auto r = save_edge_pin(path_, "https://a.local", kFpA);
    if (!r.ok()) error = r.error();
  } else {
    // The child has its own copy of the memory, so its error text has to come back through a pipe.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      // The group is dropped first, because a process that has given up root may no longer change
      // its group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      auto r = save_edge_pin(path_, "https://a.local", kFpA);
      const std::string text = r.ok() ? "" : r.error();
      // A save that succeeds sends nothing, so the error stays empty and the comparison at the end
      // fails. The child leaves through _exit to skip the test program's exit handlers and
      // buffered output.
      if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(3);
      ::_exit(0);
    }
    ::close(fds[1]);
    // The read loop ends when no write end is open, which is why the parent closed its own copy
    // first.
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) error.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Status 2 means that the rights could not be dropped and 3 that the pipe failed; either would
    // make the text below meaningless.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::chmod(path_.parent_path().c_str(), 0755);
  EXPECT_EQ(error.rfind("Cannot stage the Edge certificate pins: Permission denied (os error 13)", 0), 0u) << error;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PinStoreTest, ParentThatIsAFileGivesTheDirectoryText) {
  // A file stands where the data folder belongs, so creating the folder fails before any staging
  // file is tried.
  std::ofstream(root_ / "app.halvora.desktop") << "x";
  auto r = save_json_atomically(path_, "{}", "Edge certificate pins");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Cannot create the desktop data directory: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos);
}

// A lookup may not return an outdated pin, whether the file was saved here, replaced, rewritten,
// removed or created again.
TEST_F(PinStoreTest, LookupsSeeEveryChangeAtOnce) {
  const std::string origin = "https://a.local";
  for (int i = 0; i < 20; ++i) {  // same-size replacements in quick succession
    // Each fingerprint repeats one hex digit 64 times and differs from the one before, while the
    // file keeps its size. A size comparison would therefore miss the change.
    const std::string fp(64, "0123456789abcdef"[i % 16]);
    ASSERT_TRUE(save_edge_pin(path_, origin, fp).ok());
    ASSERT_EQ(pinned_fingerprint_for(origin), fp);
  }
  // Another process replacing the file (a new file renamed over it) is seen as well.
  const auto other = path_.parent_path() / "other.json";
  std::ofstream(other) << encode_edge_pins({{origin, kFpB}}).value();
  fs::rename(other, path_);
  EXPECT_EQ(pinned_fingerprint_for(origin), kFpB);
  // Or rewriting it in place.
  write(encode_edge_pins({{origin, kFpA}}).value() + "\n");
  EXPECT_EQ(pinned_fingerprint_for(origin), kFpA);
  fs::remove(path_);
  EXPECT_FALSE(pinned_fingerprint_for(origin).has_value());
  // The second lookup checks that a missing store stays missing when asked again, before the file
  // returns below.
  EXPECT_FALSE(pinned_fingerprint_for(origin).has_value());
  write(encode_edge_pins({{origin, kFpB}}).value());
  EXPECT_EQ(pinned_fingerprint_for(origin), kFpB);
}

TEST_F(PinStoreTest, AFolderSwappedAboveTheStoreIsSeenWithinSeconds) {
  // Nothing inside the store's own folder changes, so only the periodic look at the file shows it.
  const std::string origin = "https://a.local";
  ASSERT_TRUE(save_edge_pin(path_, origin, kFpA).ok());
  ASSERT_EQ(pinned_fingerprint_for(origin), kFpA);
  const auto old_root = root_.string() + "-old";
  fs::remove_all(old_root);
  // The old store moves away unchanged inside its folder, and a new tree is then made under the
  // old path.
  fs::rename(root_, old_root);
  write(encode_edge_pins({{origin, kFpB}}).value());
  // The steady clock is not affected by changes to the system time. Twenty seconds is the upper
  // bound; the loop ends as soon as the new pin appears.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto pin = pinned_fingerprint_for(origin);
  while (pin != kFpB && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling interval
    pin = pinned_fingerprint_for(origin);
  }
  // This comes before the check, and TearDown does not know this folder, since it removes root_
  // alone.
  fs::remove_all(old_root);
  EXPECT_EQ(pin, kFpB);
}

TEST_F(PinStoreTest, AChildForkedWithoutExecDoesNotHideAChangeFromTheParent) {
  const std::string origin = "https://a.local";
  ASSERT_TRUE(save_edge_pin(path_, origin, kFpA).ok());
  // This lookup comes before the fork, so the child inherits whatever state it left in the
  // process.
  ASSERT_EQ(pinned_fingerprint_for(origin), kFpA);
  const auto other = path_.parent_path() / "other.json";
  std::ofstream(other) << encode_edge_pins({{origin, kFpB}}).value();
  fs::rename(other, path_);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child looks first and reports through its exit status. Open descriptors are shared across
  // a fork, so an event the child read from one would be gone for the parent.
  if (child == 0) ::_exit(pinned_fingerprint_for(origin) == kFpB ? 0 : 1);
  int status = 0;
  // Waiting here puts the child's lookup before the parent's, which is the order under test.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(pinned_fingerprint_for(origin), kFpB);
}

// A save reads the whole store and writes it back, so two that overlapped without a lock could
// each drop the other's pin. All 16 must be there at the end.
TEST_F(PinStoreTest, ConcurrentSavesKeepEveryPin) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([this, i] {
      EXPECT_TRUE(save_edge_pin(path_, "https://edge-" + std::to_string(i) + ".local", kFpA).ok());
    });
  // Every thread is joined before the store is read, so no save is still under way when the pins
  // are counted.
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_edge_pins(path_).size(), 16u);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace halvora::core::edge_link
