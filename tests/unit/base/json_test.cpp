#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/colliding_keys.hpp"

namespace halvora {
namespace {

std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(BoundedJson, BuildsWhatTheLibraryBuilds) {
  const char* texts[] = {
      "null", "true", " 12 ", "-7", "18446744073709551615", "1.5e3", R"("a\u00e9\n")", "[]", "{}",
      R"({"a":[1,{"b":null,"c":[true,false]}],"d":{"e":"f"},"g":-0.25})",
      R"([[],[[]],{"x":{}}])",
  };
  for (const char* t : texts) {
    auto got = parse_json_bounded<nlohmann::json>(t, {.max_bytes = 1024});
    ASSERT_TRUE(got.ok()) << t;
    EXPECT_EQ(*got, nlohmann::json::parse(t)) << t;
  }
  // The ordered form keeps the key order of the text.
  auto ordered = parse_json_bounded<nlohmann::ordered_json>(R"({"z":1,"a":{"y":2,"b":3}})", {.max_bytes = 64});
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(BoundedJson, RefusesWithPlainWords) {
  struct Case {
    std::string text;
    JsonLimits limits;
    JsonProblem problem;
    const char* words;
  };
  const Case cases[] = {
      {"<html>502</html>", {.max_bytes = 100}, JsonProblem::NotJson, "is not JSON"},
      {"", {.max_bytes = 100}, JsonProblem::NotJson, "is not JSON"},
      {"{} x", {.max_bytes = 100}, JsonProblem::NotJson, "is not JSON"},
      {R"({"a":1,})", {.max_bytes = 100}, JsonProblem::NotJson, "is not JSON"},
      {"\"\xff\"", {.max_bytes = 100}, JsonProblem::NotJson, "is not JSON"},
      {std::string(101, ' ') + "1", {.max_bytes = 101}, JsonProblem::TooLarge, "is larger than 101 bytes"},
      {nested(65), {.max_bytes = 1000}, JsonProblem::TooDeep, "is nested deeper than 64 levels"},
      {nested(3), {.max_bytes = 100, .max_depth = 2}, JsonProblem::TooDeep, "is nested deeper than 2 levels"},
      {R"({"a":1,"b":{"a":2,"a":3}})", {.max_bytes = 100, .refuse_duplicate_keys = true}, JsonProblem::DuplicateKey,
       R"(holds the key "a" twice)"},
  };
  for (const auto& c : cases) {
    auto got = parse_json_bounded(c.text, c.limits);
    ASSERT_FALSE(got.ok()) << c.text.substr(0, 40);
    EXPECT_EQ(got.error().problem, c.problem) << c.text.substr(0, 40);
    EXPECT_EQ(got.error().text, c.words);
  }
}

TEST(BoundedJson, DepthLimitIsInclusive) {
  auto deepest = parse_json_bounded(nested(64), {.max_bytes = 1000});
  ASSERT_TRUE(deepest.ok());
  // Objects count like arrays; scalars add no level.
  std::string objects;
  for (int i = 0; i < 64; ++i) objects += R"({"k":)";
  objects += "\"leaf\"" + std::string(64, '}');
  EXPECT_TRUE(parse_json_bounded(objects, {.max_bytes = 1000}).ok());
  EXPECT_FALSE(parse_json_bounded("[" + objects + "]", {.max_bytes = 1000}).ok());
}

TEST(BoundedJson, HugeNestingIsRefusedWithoutRecursion) {
  // Deep enough to overflow the stack of a recursive copy or dump of the value.
  const auto text = nested(1'000'000);
  auto got = parse_json_bounded(text, {.max_bytes = text.size()});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().problem, JsonProblem::TooDeep);
  std::string objects;
  for (int i = 0; i < 200'000; ++i) objects += R"({"a":)";
  EXPECT_EQ(parse_json_bounded(objects, {.max_bytes = objects.size()}).error().problem, JsonProblem::TooDeep);
}

// An object of `n` members "k0".."k{n-1}", each with `key` as its member `at` when given.
std::string wide_object(std::size_t n, std::size_t at = SIZE_MAX, std::string_view key = {}) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += '"';
    text += i == at ? std::string(key) : "k" + std::to_string(i);
    text += "\":" + std::to_string(i);
  }
  return text + "}";
}

TEST(BoundedJson, DuplicateKeysKeepTheLastUnlessRefused) {
  // Both forms, in small objects (compared member by member) and large ones (through the index of
  // hashes): the last value wins, in the place of the first; refused, the key is named.
  for (std::size_t n : {3, 40}) {
    const auto text = wide_object(n, n - 1, "k1");
    const JsonLimits keep{.max_bytes = text.size()};
    auto kept = parse_json_bounded(text, keep);
    ASSERT_TRUE(kept.ok()) << n;
    EXPECT_EQ((*kept)["k1"], n - 1);
    auto ordered = parse_json_bounded<nlohmann::ordered_json>(text, keep);
    ASSERT_TRUE(ordered.ok()) << n;
    EXPECT_EQ(ordered->size(), n - 1);
    EXPECT_EQ(ordered->begin().key(), "k0");
    EXPECT_EQ(std::next(ordered->begin()).key(), "k1");
    EXPECT_EQ(std::next(ordered->begin()).value(), n - 1);

    JsonLimits refuse = keep;
    refuse.refuse_duplicate_keys = true;
    for (auto got : {parse_json_bounded(text, refuse).error(), parse_json_bounded<nlohmann::ordered_json>(text, refuse).error()}) {
      EXPECT_EQ(got.problem, JsonProblem::DuplicateKey);
      EXPECT_EQ(got.key, "k1");
      EXPECT_EQ(got.text, R"(holds the key "k1" twice)");
    }
  }
  // A key that only differs in a character or in length is no duplicate; a long key is cut in the text.
  const std::string near = R"({"ab":1,"ba":2,"a":3,"abc":4,"":5,"ab\u0000":6})";
  EXPECT_TRUE(parse_json_bounded<nlohmann::ordered_json>(near, {.max_bytes = 100, .refuse_duplicate_keys = true}).ok());
  const std::string long_key(300, 'x');
  auto named = parse_json_bounded<nlohmann::ordered_json>(
      "{\"" + long_key + "\":1,\"" + long_key + "\":2}", {.max_bytes = 1000, .refuse_duplicate_keys = true});
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().text, "holds the key \"" + std::string(200, 'x') + "\" (first 200 of 300 characters) twice");
  // The same key in sibling or nested objects is no duplicate.
  EXPECT_TRUE(parse_json_bounded(R"([{"a":1},{"a":2}])", {.max_bytes = 100, .refuse_duplicate_keys = true}).ok());
  EXPECT_TRUE(parse_json_bounded<nlohmann::ordered_json>(R"({"a":{"a":{"a":1}},"b":[{"a":2},{"a":3}]})",
                                                         {.max_bytes = 100, .refuse_duplicate_keys = true})
                  .ok());
  // Every member of a wide object is read, in the order of the text.
  const auto wide = wide_object(5000);
  auto all = parse_json_bounded<nlohmann::ordered_json>(wide, {.max_bytes = wide.size(), .refuse_duplicate_keys = true});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->dump(), wide);
}

// The repeated-key table of an object of `keys`: its longest run of occupied slots.
std::size_t longest_run_of(const std::vector<std::string>& keys) {
  std::vector<std::pair<std::string, int>> items;
  json_detail::KeyIndex index;
  for (const auto& key : keys) {
    EXPECT_EQ(index.find_or_add(items, key), items.size()) << "a new key taken for an earlier one";
    items.emplace_back(key, 0);
  }
  return index.longest_run();
}

// Keys that all share one std::hash are read like any others: they spread over the repeated-key
// table as ordinary keys do (under std::hash they would all fall into one run, every key walking
// past all those before it), every one is kept in the order of the text, a repeated one found and
// named, none taken for another. (How long they take against ordinary keys is measured by the
// benchmark json_keys_bench.)
TEST(BoundedJson, KeysChosenToCollideAreReadLikeAnyOthers) {
  const auto keys = test::keys_colliding_under_std_hash(100'000);
  for (const auto& key : keys) {
    ASSERT_EQ(std::hash<std::string_view>{}(key), std::hash<std::string_view>{}(keys[0])) << "not a chosen key";
  }
  // A table at most half full has, for random hashes, runs of a few dozen slots at the very most; a
  // run of 1/16 of the keys (256 slots) would take odds below 1e-17.
  constexpr std::size_t kSpread = 4096;
  const std::vector<std::string> chosen(keys.begin(), keys.begin() + kSpread);
  ASSERT_LE(longest_run_of(chosen), kSpread / 16) << "the chosen keys share a run of the table";
  ASSERT_LE(longest_run_of(test::ordinary_keys(kSpread)), kSpread / 16);
  const JsonLimits refuse{.max_bytes = 32u << 20, .refuse_duplicate_keys = true};
  const auto text = test::json_object_of(keys);
  auto all = parse_json_bounded<nlohmann::ordered_json>(text, refuse);
  ASSERT_TRUE(all.ok()) << all.error().text;
  ASSERT_EQ(all->size(), keys.size());
  std::size_t at = 0;
  for (const auto& [key, value] : all->items()) {
    ASSERT_EQ(key, keys[at]) << at;
    ASSERT_EQ(value, at) << at;
    ++at;
  }

  // A repeat of the first, a middle and the last key, after a few thousand others.
  const std::vector<std::string> some(keys.begin(), keys.begin() + 3000);
  for (const std::size_t repeated : {std::size_t{0}, std::size_t{1500}, std::size_t{2999}}) {
    auto twice = some;
    twice.push_back(some[repeated]);
    const auto text = test::json_object_of(twice);
    auto refused = parse_json_bounded<nlohmann::ordered_json>(text, refuse);
    ASSERT_FALSE(refused.ok()) << repeated;
    EXPECT_EQ(refused.error().problem, JsonProblem::DuplicateKey);
    EXPECT_EQ(refused.error().key, some[repeated]);
    auto kept = parse_json_bounded<nlohmann::ordered_json>(text, {.max_bytes = text.size()});
    ASSERT_TRUE(kept.ok()) << repeated;
    EXPECT_EQ(kept->size(), some.size());
    EXPECT_EQ((*kept)[some[repeated]], some.size()) << "the last value, in the place of the first";
    EXPECT_EQ(std::next(kept->begin(), static_cast<std::ptrdiff_t>(repeated)).key(), some[repeated]);
  }
}

}  // namespace
}  // namespace halvora
