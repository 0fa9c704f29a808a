#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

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
       "holds a key twice"},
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

TEST(BoundedJson, DuplicateKeysKeepTheLastUnlessRefused) {
  auto kept = parse_json_bounded(R"({"a":1,"a":2})", {.max_bytes = 100});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)["a"], 2);
  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(parse_json_bounded(R"([{"a":1},{"a":2}])", {.max_bytes = 100, .refuse_duplicate_keys = true}).ok());
}

}  // namespace
}  // namespace halvora
