// Rules of the saved Edge server list, the storage target, the trusted-target store, Edge
// versions and WebSocket close codes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/edge_link/edge_servers.hpp"
#include "core/edge_link/edge_update.hpp"
#include "core/edge_link/endpoint.hpp"
#include "core/edge_link/storage_target.hpp"
#include "core/net/websocket.hpp"

namespace el = halvora::core::edge_link;
namespace fs = std::filesystem;

namespace {

// Builds a record from the three members that the tests vary most and leaves the rest at their
// defaults. The default name passes validation, so a row that tests another rule need not give
// one.
el::EdgeServerRecord rec(std::string id, std::string origin, std::string name = "Edge") {
  el::EdgeServerRecord r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.origin = std::move(origin);
  return r;
}

// Turns acceptance into an empty string, so a table needs a single text column for both outcomes.
std::string validate_error(el::EdgeServersDoc doc) {
  auto v = el::validate_edge_servers_doc(std::move(doc));
  return v ? "" : v.error();
}

// Gives each test an empty data folder of its own and points XDG_DATA_HOME at it, so that the
// lists and stores under test are kept there and not in the data of whoever runs the tests.
class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and the test name keeps tests within one process
    // apart.
    root_ = fs::temp_directory_path() / ("edge-trust-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left if it stopped before
    // TearDown.
    fs::remove_all(root_);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    // Asked for after the variable is set, so that the paths can fall under root_.
    auto paths = el::trusted_targets_paths();
    ASSERT_TRUE(paths);
    paths_ = *paths;
    // The write helper opens a file but creates no folders, so the parent has to exist first.
    fs::create_directories(paths_.current.parent_path());
  }
  void TearDown() override { fs::remove_all(root_); }
  // Binary mode keeps the bytes exactly as given, and opening truncates what was there. The tests
  // compare whole files, so both matter.
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  std::string read(const fs::path& p) {
    // A file that does not exist reads as an empty string here, so a test that cares about the
    // difference must also call fs::exists.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path root_;
  el::TrustedTargetPaths paths_;
};

}  // namespace

TEST(EdgeServersDoc, RulesInOrder) {
  const std::string o = "https://192.168.1.20:8443";
  struct Case {
    const char* what;
    el::EdgeServersDoc doc;
    std::string error;
  };
  // Wraps one record in a document of version 1 with no active server, so the record is all that
  // can break a rule.
  auto one = [&](el::EdgeServerRecord r) { return el::EdgeServersDoc{1, std::nullopt, {std::move(r)}}; };
  auto with_user = [&](std::optional<std::string> u) { auto r = rec("a", o); r.username = u; return one(r); };
  auto with_last = [&](std::optional<std::string> t) { auto r = rec("a", o); r.last_used_at = t; return one(r); };
  std::vector<el::EdgeServerRecord> many;
  for (int i = 0; i < 33; ++i) many.push_back(rec("e" + std::to_string(i), "https://10.0.0." + std::to_string(i + 1) + ":8443"));
  std::vector<el::EdgeServerRecord> thirty_two(many.begin(), many.begin() + 32);
  const std::string id64(64, 'a');
  // Pairs of rows mark the limits: 32 and 33 servers, ids of 64 and 65 characters, usernames of
  // 320 and 321. Ids that differ in case are different ids. Eighty two-byte characters are 160
  // bytes and still pass, so names are counted in characters. An origin must already be in its
  // normal form: a final slash, the default port 443 and an upper-case host are refused, not
  // repaired. Plain http passes for localhost but not for a remote address. An empty last-used
  // time is accepted, an empty username is not.
  const Case cases[] = {
      {"version 2", {2, std::nullopt, {}}, "Unsupported Edge Server list version"},
      {"33 servers", {1, std::nullopt, many}, "Save at most 32 Edge Servers"},
      {"32 servers", {1, std::nullopt, thirty_two}, ""},
      {"id of 64", one(rec(id64, o)), ""},
      {"id of 65", one(rec(id64 + "a", o)), "Edge Server id is not valid"},
      {"empty id", one(rec("", o)), "Edge Server id is not valid"},
      {"id with dot", one(rec("a.b", o)), "Edge Server id is not valid"},
      {"ids a and A", {1, std::nullopt, {rec("a", o), rec("A", "https://10.0.0.2:8443")}}, ""},
      {"ids a and a", {1, std::nullopt, {rec("a", o), rec("a", "https://10.0.0.2:8443")}}, "Edge Server id is not valid"},
      {"blank name", one(rec("a", o, "   ")), "Edge Server name must have 1 to 80 characters"},
      {"81 chars", one(rec("a", o, std::string(81, 'n'))), "Edge Server name must have 1 to 80 characters"},
      {"80 two-byte chars", one(rec("a", o, [] { std::string s; for (int i = 0; i < 80; ++i) s += "\xc3\xa9"; return s; }())), ""},
      {"final slash", one(rec("a", o + "/")), "Edge address must be an origin such as https://halvora-edge.local:8443"},
      {"default port", one(rec("a", "https://192.168.1.20:443")), "Edge address must be an origin such as https://halvora-edge.local:8443"},
      {"upper-case host", one(rec("a", "https://HALVORA-EDGE.local:8443")), "Edge address must be an origin such as https://halvora-edge.local:8443"},
      {"remote http", one(rec("a", "http://192.168.1.20")), "Remote Edge connections require HTTPS"},
      {"local http", one(rec("a", "http://localhost:8000")), ""},
      {"public https", one(rec("a", "https://edge.example.com")), ""},
      {"same origin twice", {1, std::nullopt, {rec("a", o), rec("b", o)}}, "This Edge Server is already saved"},
      {"username 320", with_user(std::string(320, 'u')), ""},
      {"username 321", with_user(std::string(321, 'u')), "Edge username is not valid"},
      {"username empty", with_user(std::string()), "Edge username is not valid"},
      {"lastUsedAt empty", with_last(std::string()), ""},
      {"lastUsedAt 41", with_last(std::string(41, '1')), "Edge last-used time is not valid"},
      {"unknown active", {1, std::string("zz"), {rec("a", o)}}, "The active Edge Server is not in the list"},
  };
  // The row's label is printed on a mismatch, since several rows expect the same message.
  for (const auto& c : cases) EXPECT_EQ(validate_error(c.doc), c.error) << c.what;
}

TEST(EdgeServersDoc, NormalisesAndEncodes) {
  auto r = rec("a", "https://192.168.1.20:8443", "  Greenhouse  ");
  // A fingerprint is set so that the check below can show validation clearing it.
  r.fingerprint = std::string(64, 'f');
  r.username = "me";
  auto v = el::validate_edge_servers_doc({1, std::nullopt, {r}});
  ASSERT_TRUE(v);
  // Validation returns a changed copy: the spaces around the name are gone, and this copy is what
  // gets encoded.
  EXPECT_EQ(v->servers[0].name, "Greenhouse");
  EXPECT_FALSE(v->servers[0].fingerprint);
  // The two kinds of unset value are written differently: activeId appears as null, while the
  // record's fingerprint and last-used time leave no key at all.
  EXPECT_EQ(el::encode_edge_servers_file(*v),
            "{\n  \"version\": 1,\n  \"activeId\": null,\n  \"servers\": [\n    {\n      \"id\": \"a\",\n"
            "      \"name\": \"Greenhouse\",\n      \"origin\": \"https://192.168.1.20:8443\",\n"
            "      \"username\": \"me\"\n    }\n  ]\n}");
}

TEST(EdgeServersDoc, ReadingRules) {
  using J = nlohmann::ordered_json;
  // The message names both the field and the structure it belongs to.
  EXPECT_EQ(el::edge_servers_doc_from_json(J::parse(R"({"servers":[]})")).error(), "missing field `version` in EdgeServersDoc");
  EXPECT_EQ(el::edge_servers_doc_from_json(J::parse(R"({"version":1,"servers":[{"id":"a","name":1,"origin":"x"}]})")).error(),
            "invalid type: integer for `name` in EdgeServerRecord, expected a string");
  // An unknown key is passed over, and null in an optional member reads as unset. The origin "o"
  // is accepted, so this step checks the shape and leaves the address rules to validation.
  auto ok = el::edge_servers_doc_from_json(J::parse(R"({"version":1,"activeId":null,"servers":[{"id":"a","name":"n","origin":"o","username":null,"other":3}]})"));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->active_id);
  EXPECT_FALSE(ok->servers[0].username);
}

// The damaged, oversized, duplicate-key and newer-version files of the list, and what each says.
const struct UnusableList {
  const char* what;
  // The last entry is one byte over the limit and made of spaces. It gets the size message rather
  // than "not JSON", so size is judged before content.
  std::string content;
  // The end of the error text, after the fixed words and the path that the reading test puts in
  // front.
  std::string says;
} kUnusableLists[] = {
    {"empty", "", "the file is not JSON."},
    {"not JSON", "{", "the file is not JSON."},
    {"version 2", R"({"version":2,"servers":[]})", "the file was written by a newer version of Halvora (list version 2)."},
    {"duplicate key", R"({"version":1,"version":1,"servers":[]})", R"(the file holds the key "version" twice.)"},
    {"broken rule", R"({"version":1,"servers":[{"id":"a b","name":"n","origin":"https://10.0.0.2:8443"}]})",
     "the file breaks a rule of the list (Edge Server id is not valid)."},
    {"wrong shape", R"({"version":1,"servers":{}})",
     "the file does not hold an Edge Server list (invalid type: map for `servers` in EdgeServersDoc, expected a sequence)."},
    {"one byte over", std::string(el::kEdgeServersMaxBytes + 1, ' '), "the file is larger than 262144 bytes."},
};

// Three outcomes must stay distinct: no file is a success holding no list, a usable file is a
// success holding one, and an unusable file is an error. If the last two cases were merged with
// the first, damage would look like an empty list.
TEST_F(DataDir, NoServerFileReadsAsNoListAndAnUnusableOneIsAnErrorNamingIt) {
  auto path = *el::edge_servers_path();
  auto none = el::read_edge_servers();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const std::string good = R"({"version":1,"servers":[{"id":"a","name":"n","origin":"https://10.0.0.2:8443"}]})";
  // The second text is padded with spaces to exactly the maximum size, so the limit itself is
  // still allowed and trailing white space does no harm.
  for (const auto& content : {good, good + std::string(el::kEdgeServersMaxBytes - good.size(), ' ')}) {
    write(path, content);
    auto doc = el::read_edge_servers();
    ASSERT_TRUE(doc && doc->has_value()) << content.size();
    EXPECT_EQ((*doc)->servers.at(0).origin, "https://10.0.0.2:8443");
  }
  for (const auto& c : kUnusableLists) {
    write(path, c.content);
    auto doc = el::read_edge_servers();
    ASSERT_FALSE(doc) << c.what;
    EXPECT_EQ(doc.error(), "Cannot read the saved Edge Server list " + path.string() + ": " + c.says) << c.what;
    // A failed read must leave the file byte for byte as it was, since it may be the one copy of
    // the user's list.
    EXPECT_EQ(read(path), c.content) << c.what;
  }
  // The file has to go first, because a directory cannot be created over it. A directory at that
  // path then gets a message of its own.
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(el::read_edge_servers().error(),
            "Cannot read the saved Edge Server list " + path.string() + ": the file is not a regular file.");
}

TEST_F(DataDir, WritingOverAnUnusableListMovesItAsideFirst) {
  auto path = *el::edge_servers_path();
  // A valid list, so that whatever happens below depends on the old file and not on the new
  // content.
  const el::EdgeServersDoc next{1, std::nullopt, {rec("a", "https://10.0.0.2:8443")}};
  std::set<fs::path> asides;
  // All within a second or two: each file still gets a name of its own.
  for (const auto& c : kUnusableLists) {
    write(path, c.content);
    auto written = el::write_edge_servers(next);
    ASSERT_TRUE(written) << c.what << ": " << written.error();
    // A write returns two layers: an error outside, and inside it the path of the file that was
    // moved aside, empty when nothing had to move.
    ASSERT_TRUE(written->has_value()) << c.what;
    const auto aside = **written;
    // The old file stays in the same folder, under its own name with a suffix that begins with
    // ".damaged-".
    EXPECT_EQ(aside.parent_path(), path.parent_path()) << c.what;
    EXPECT_EQ(aside.filename().string().rfind("edge-servers.json.damaged-", 0), 0u) << aside;
    EXPECT_EQ(read(aside), c.content) << c.what;
    // insert reports false for a path already in the set. A reused name would mean that an earlier
    // damaged file had been overwritten.
    EXPECT_TRUE(asides.insert(aside).second) << "name used twice: " << aside;
    // The new list must be in place and readable as well, not just the old one out of the way.
    EXPECT_TRUE(el::read_edge_servers()->has_value()) << c.what;
  }
  // Over a usable list, or where there is none, nothing is moved.
  auto again = el::write_edge_servers(next);
  ASSERT_TRUE(again);
  // The list written by the last round is usable, so replacing it gives back no path.
  EXPECT_FALSE(again->has_value());
  fs::remove(path);
  ASSERT_TRUE(el::write_edge_servers(next));
  std::size_t files = 0;
  // The comparison adds 1 for each name that starts with edge-servers.json, which counts the list,
  // the files set aside and any leftover that shares the prefix.
  for (const auto& e : fs::directory_iterator(path.parent_path())) files += e.path().filename().string().rfind("edge-servers.json", 0) == 0;
  // Seven unusable files were set aside and one list is current, so 8 is expected. A larger number
  // would mean that one of the last two writes moved something or left a file behind.
  EXPECT_EQ(files, asides.size() + 1);
}

TEST_F(DataDir, FailedWriteKeepsTheOldList) {
  auto path = *el::edge_servers_path();
  // A good list has to be on disk first, or there would be nothing for the failed write to harm.
  ASSERT_TRUE(el::write_edge_servers({1, std::nullopt, {rec("a", "https://10.0.0.2:8443")}}));
  const auto before = read(path);
  std::vector<el::EdgeServerRecord> many;
  for (int i = 0; i < 33; ++i) many.push_back(rec("e" + std::to_string(i), "https://10.0.0." + std::to_string(i + 1) + ":8443"));
  // The list of 33 is refused by the same rule that validation applies, with the same text.
  EXPECT_EQ(el::write_edge_servers({1, std::nullopt, many}).error(), "Save at most 32 Edge Servers");
  // Comparing bytes also rules out a write that fails halfway and leaves a shortened file.
  EXPECT_EQ(read(path), before);
}

TEST(StorageTarget, EdgeChecks) {
  const struct {
    const char* timescale;
    const char* supabase;
    const char* key;
    std::string error;
    std::string stored;
  } cases[] = {
      {"https://192.168.1.20:8443/", "https://192.168.1.20:8443", "k", "", "https://192.168.1.20:8443"},
      {"https://HALVORA-EDGE.local:443", "https://halvora-edge.local", "k", "", "https://halvora-edge.local"},
      {"https://192.168.1.20:8443", "https://192.168.1.20:9443", "k", "Timescale proxy must share the authenticated Supabase origin", ""},
      {"http://localhost:8000", "http://127.0.0.1:8000", "k", "Timescale proxy must share the authenticated Supabase origin", ""},
      {"https://example.com", "https://example.com", "a+b", el::disallowed_edge_host_text(), ""},
      {"https://192.168.1.20", "https://192.168.1.20", "a+b", "Edge returned an invalid public authentication key", ""},
  };
  for (const auto& c : cases) {
    auto r = el::check_edge_storage_target(c.timescale, c.supabase, c.key);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.timescale;
    if (r) {
      EXPECT_EQ(r->supabase_url, c.stored) << c.timescale;
    }
  }
}

TEST(StorageTarget, CloudChecks) {
  // The region is optional; the project alone is enough.
  EXPECT_TRUE(el::check_cloud_storage_target("halvora-prod", std::nullopt));
  auto trimmed = el::check_cloud_storage_target(" halvora-staging ", std::string("  us-central1 "));
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(*trimmed->region, "us-central1");
  // A region of spaces becomes no region instead of an unsupported one.
  EXPECT_FALSE(el::check_cloud_storage_target("halvora-prod", std::string("  "))->region);
  // An unsupported region, a project in the wrong case, an unknown project and an empty one share
  // a single message, so the text does not tell which of the two values was wrong.
  for (auto [p, r] : {std::pair<std::string, std::optional<std::string>>{"halvora-prod", "europe-west1"},
                      {"HALVORA-STAGING", std::nullopt}, {"other", std::nullopt}, {"", std::nullopt}})
    EXPECT_EQ(el::check_cloud_storage_target(p, r).error(), "unsupported Firebase project or region") << p;
}

TEST_F(DataDir, TrustedTargetStore) {
  write(paths_.current, R"({"version":1,"targets":[{"supabaseUrl":"https://10.0.0.2:8443","supabaseAnonKey":"k"}]})");
  // Trust belongs to the pair of URL and key: the same URL with another key is not trusted.
  EXPECT_TRUE(el::is_trusted_target(paths_, "https://10.0.0.2:8443", "k"));
  EXPECT_FALSE(el::is_trusted_target(paths_, "https://10.0.0.2:8443", "other"));

  // A new key for the same URL replaces the entry; the 65th approval drops the oldest.
  ASSERT_TRUE(el::remember_trusted_target(paths_, {"https://10.0.0.2:8443", "k2"}));
  // Still one entry: the changed key took the place of the old one and did not add a second.
  EXPECT_EQ(el::read_trusted_targets(paths_)->size(), 1u);
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(el::remember_trusted_target(paths_, {"https://10.0.1." + std::to_string(i + 1) + ":8443", "k"}));
  auto all = *el::read_trusted_targets(paths_);
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front().supabase_url, "https://10.0.1.1:8443");

  // Forgetting takes the URL alone and removes its entry, which leaves 63 of the 64.
  ASSERT_TRUE(el::forget_trusted_targets_of(paths_, "https://10.0.1.1:8443"));
  EXPECT_EQ(el::read_trusted_targets(paths_)->size(), 63u);
}

// Lists the names in a folder that begin with the given file name and ".damaged-", so a test can
// find a file set aside without knowing the rest of its name.
std::vector<std::string> aside_files(const fs::path& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(name + ".damaged-", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

TEST_F(DataDir, UnusableTrustedTargetFilesSurviveReadsAndAreSetAsideOnlyByAConfirmedChange) {
  // The legacy form holds a single target directly in the object, with snake_case keys; the
  // current form holds a list of targets with camelCase keys.
  const std::string legacy_ok = R"({"version":1,"supabase_url":"https://10.0.0.9:8443","supabase_anon_key":"k"})";
  const struct {
    const char* what;
    std::string current;  // empty: no current file
    std::string legacy;   // empty: no legacy file
  } cases[] = {
      {"damaged current", "[", legacy_ok},
      {"newer current", R"({"version":2,"targets":[]})", ""},
      {"oversized current", std::string(el::kTrustedTargetsMaxBytes + 1, ' '), ""},
      {"damaged legacy", "", "{"},
      {"oversized legacy", "", std::string(el::kLegacyTrustedTargetMaxBytes + 1, ' ')},
      {"legacy of version 2", "", R"({"version":2,"supabase_url":"https://10.0.0.9:8443","supabase_anon_key":"k"})"},
  };
  const el::TrustedTarget approved{"https://10.0.0.2:8443", "k"};
  for (const auto& c : cases) {
    // Empties the folder before each row. Files set aside by an earlier row would otherwise upset
    // the count of exactly one.
    for (const auto& e : fs::directory_iterator(paths_.current.parent_path())) fs::remove_all(e.path());
    if (!c.current.empty()) write(paths_.current, c.current);
    if (!c.legacy.empty()) write(paths_.legacy, c.legacy);
    // Reads (the consent question, a forget that finds nothing) change no file.
    EXPECT_TRUE(el::read_trusted_targets(paths_)->empty()) << c.what;
    // An unusable file grants no trust. In the first row the valid legacy file behind the damaged
    // current one does not help either, as the empty list above shows.
    EXPECT_FALSE(el::is_trusted_target(paths_, approved.supabase_url, approved.supabase_anon_key)) << c.what;
    ASSERT_TRUE(el::forget_trusted_targets_of(paths_, "https://10.0.0.9:8443")) << c.what;
    // Where the row has no such file, the check is that reading and forgetting did not create one.
    EXPECT_TRUE(c.current.empty() ? !fs::exists(paths_.current) : read(paths_.current) == c.current) << c.what;
    EXPECT_TRUE(c.legacy.empty() ? !fs::exists(paths_.legacy) : read(paths_.legacy) == c.legacy) << c.what;

    // The confirmed approval keeps the unusable file's bytes aside.
    ASSERT_TRUE(el::remember_trusted_target(paths_, approved)) << c.what;
    // The approved target is the whole list: nothing is carried over from an unusable file, nor
    // from the legacy file hidden behind the damaged current one.
    EXPECT_EQ(*el::read_trusted_targets(paths_), std::vector<el::TrustedTarget>{approved}) << c.what;
    // Decides which file should have been set aside. A current file takes precedence, so the
    // legacy file is the one only where there is no current file.
    const bool current_in_the_way = !c.current.empty();
    const auto& kept = current_in_the_way ? c.current : c.legacy;
    auto aside = aside_files(paths_.current.parent_path(),
                             (current_in_the_way ? paths_.current : paths_.legacy).filename().string());
    // Exactly one, so the file was neither lost nor set aside twice.
    ASSERT_EQ(aside.size(), 1u) << c.what;
    EXPECT_EQ(read(paths_.current.parent_path() / aside[0]), kept) << c.what;
    // A legacy file behind a current one is never read, so it is left as it was.
    if (current_in_the_way && !c.legacy.empty()) {
      EXPECT_EQ(read(paths_.legacy), c.legacy) << c.what;
    } else {
      // Either the legacy file was moved aside by the approval, or the row had none to begin with.
      EXPECT_FALSE(fs::exists(paths_.legacy)) << c.what;
    }
  }
}

TEST_F(DataDir, LegacyApprovalCountsAndMovesOverWithTheFirstConfirmedChange) {
  write(paths_.legacy, R"({"version":1,"supabase_url":"https://10.0.0.9:8443","supabase_anon_key":"k"})");
  // With no current file, a usable legacy one is consulted and its approval holds.
  EXPECT_TRUE(el::is_trusted_target(paths_, "https://10.0.0.9:8443", "k"));
  // Asking the question moves nothing: the switch to the new file waits for a change that the user
  // confirmed.
  EXPECT_FALSE(fs::exists(paths_.current));
  EXPECT_TRUE(fs::exists(paths_.legacy));

  ASSERT_TRUE(el::remember_trusted_target(paths_, {"https://10.0.0.2:8443", "k2"}));
  // The old approval is kept and comes first, followed by the new one, so it also counts as the
  // older when the list is full.
  EXPECT_EQ(*el::read_trusted_targets(paths_),
            (std::vector<el::TrustedTarget>{{"https://10.0.0.9:8443", "k"}, {"https://10.0.0.2:8443", "k2"}}));
  // Once its entry is in the current file the legacy file is removed, so the approval is held in
  // one place.
  EXPECT_FALSE(fs::exists(paths_.legacy));
}

// Parts compare as numbers, so 1.4.10 is newer than 1.4.2, though as text it would sort before it.
// A release is newer than its own pre-release, but moving from rc.1 to rc.2 of the same version is
// not offered as an update. A plus sign in front is accepted.
TEST(EdgeVersion, ParseAndCompare) {
  const struct {
    const char* installed;
    const char* latest;
    bool available;
  } cases[] = {
      {"1.4.2", "1.5.0", true},        {"1.4.2", "1.4.2", false},       {"1.4.2", "1.4.10", true},
      {"1.4.2-rc.1", "1.4.2", true},   {"1.4.2", "1.4.2-rc.2", false},  {"1.4.2-rc.1", "1.4.2-rc.2", false},
      {"2.0.0", "1.9.9", false},       {"+1.4.2", "1.4.3", true},
  };
  for (const auto& c : cases) {
    auto i = el::parse_edge_version(c.installed);
    auto l = el::parse_edge_version(c.latest);
    // Both versions must parse before the comparison, since it reads the two parsed values.
    ASSERT_TRUE(i && l) << c.installed << " " << c.latest;
    EXPECT_EQ(el::edge_update_available(*i, *l), c.available) << c.installed << " -> " << c.latest;
  }
  // 18446744073709551616 is 2 to the power of 64, one more than a 64-bit unsigned number can hold.
  // It is refused instead of wrapping round to 0.
  for (const char* bad : {"1.4", "1.4.2.1", "1.4.2-", "v1.4.2", "1..2", "18446744073709551616.0.0", ""})
    EXPECT_FALSE(el::parse_edge_version(bad)) << bad;
  // Spaces and a line break around the version are ignored, as when the text was read from a file.
  EXPECT_TRUE(el::parse_edge_version(" 1.4.2\n"));
}

TEST(WebSocketClose, CodesAllowedOnTheWire) {
  // The ranges for libraries and applications are tried at 3000, 4000 and 4999, next to codes from
  // the protocol's own range.
  for (unsigned code : {1000u, 1001u, 1003u, 1007u, 1011u, 1014u, 3000u, 4000u, 4999u})
    EXPECT_TRUE(halvora::net::ws_close_code_allowed_on_wire(static_cast<std::uint16_t>(code))) << code;
  // 1005, 1006 and 1015 are meant for reporting locally how a connection ended and must not be
  // sent in a close frame. The others are the reserved 1004 and values around the edges of the
  // allowed ranges, up to the largest that 16 bits can hold.
  for (unsigned code : {0u, 999u, 1004u, 1005u, 1006u, 1015u, 1016u, 2999u, 5000u, 65535u})
    EXPECT_FALSE(halvora::net::ws_close_code_allowed_on_wire(static_cast<std::uint16_t>(code))) << code;
  // RFC 6455 section 1.3's example.
  EXPECT_EQ(halvora::net::ws_accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}
