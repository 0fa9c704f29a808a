// ".env" parsing.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/edge_link/env_file.hpp"

namespace halvora::core::edge_link {
namespace {

using Map = std::map<std::string, std::string>;

// Whole maps are compared, so an unexpected extra key fails a row just as a missing one does.
TEST(ParseEnvFileTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    Map want;
  };
  // Each line is split at its first "=" and both sides are trimmed: "URL=a=b=c" gives the value
  // "a=b=c". A line without "=" is dropped, yet a lone "=" stores an empty key with an empty
  // value. A CR before the newline goes with the trimming, while one inside a value stays.
  const Case cases[] = {
      {"empty", "", {}},
      {"blank and comments only", "\n   \n# a=b\n\t# c=d\n", {}},
      {"indented comment, later hash is data", "  # X=1\nA=1 # not a comment\n", {{"A", "1 # not a comment"}}},
      {"first = splits", "SECRET=YWJj==\nURL=a=b=c\n", {{"SECRET", "YWJj=="}, {"URL", "a=b=c"}}},
      {"later line wins", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}},
      {"CRLF", "A=1\r\nB = 2 \r\n", {{"A", "1"}, {"B", "2"}}},
      {"bare CR is no line end", "A=1\rB=2\n", {{"A", "1\rB=2"}}},
      {"quotes kept", "A=\"x y\"\nB='z'\n", {{"A", "\"x y\""}, {"B", "'z'"}}},
      {"no = ignored, lone =", "WORD\n=\n", {{"", ""}}},
      {"empty value", "A=\n", {{"A", ""}}},
      {"case-sensitive keys", "a=1\nA=2\n", {{"a", "1"}, {"A", "2"}}},
      {"nothing interpreted", "export K=$HOME\\n\n", {{"export K", "$HOME\\n"}}},
      {"unicode white space trimmed", "\xc2\xa0K\xe2\x80\x83=\xe3\x80\x80v\xc2\xa0\n", {{"K", "v"}}},
      {"no final newline", "A=1", {{"A", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_env_file(c.text), c.want);
  }
}

}  // namespace
}  // namespace halvora::core::edge_link
