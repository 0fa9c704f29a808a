// The page's and the harness's JSON text against nlohmann's own dump, in both modes.
#include <gtest/gtest.h>

#include <sstream>

#include "desktop/json_text.hpp"

namespace halvora::desktop {
namespace {

TEST(JsonTextTest, SameBytesAsDump) {
  std::string plain_long(5000, 'A');
  plain_long[4321] = '"';  // one byte to escape deep inside a long string
  const Json values[] = {
      Json(nullptr),
      Json(true),
      Json(-12),
      Json(18446744073709551615ull),
      Json(0.1),
      Json(1e300),
      Json(""),
      Json("plain+/=text 0123456789"),
      Json(std::string("tab\there \"quoted\" back\\slash \x01 \x7f end")),
      Json("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
      Json(plain_long),
      Json::parse(R"({"ok":true,"value":{"status":200,"statusText":"OK","headers":[["x-a","1"],["x-b","2"]],"bodyBase64":"AP8="}})"),
      Json::parse(R"({"key \"q\"":[],"é":{},"n":[1,[2,[3,{}]],null,-0.5]})"),
      Json::array(),
      Json::object(),
  };
  for (const auto& v : values) {
    for (bool ascii : {false, true}) {
      const auto expected = v.dump(-1, ' ', ascii, Json::error_handler_t::strict);
      EXPECT_EQ(json_text(v, ascii), expected) << expected;
      std::ostringstream streamed;
      write_json_text(streamed, v, ascii);
      EXPECT_EQ(streamed.str(), expected);
    }
  }
}

TEST(JsonTextTest, InvalidUtf8FollowsTheHandler) {
  Json v = Json::object();
  v["a"] = std::string("x\xff y");
  EXPECT_EQ(json_text(v, true, Json::error_handler_t::replace), v.dump(-1, ' ', true, Json::error_handler_t::replace));
  EXPECT_EQ(json_text(v, false, Json::error_handler_t::ignore), v.dump(-1, ' ', false, Json::error_handler_t::ignore));
  EXPECT_THROW(json_text(v), Json::type_error);
}

}  // namespace
}  // namespace halvora::desktop
