#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop/assets/asset_table.hpp"
#include "desktop/context/context.hpp"

namespace halvora::desktop::context {
namespace {

TEST(AppConfig, IdentityAndWindow) {
  AppConfig c = app_config();
  EXPECT_EQ(c.product_name, "Halvora");
  EXPECT_EQ(c.version, "5.5.2");
  EXPECT_EQ(c.identifier, "app.halvora.desktop");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.width, 1440);
  EXPECT_EQ(c.window.height, 900);
  EXPECT_EQ(c.window.min_width, 1024);
  EXPECT_EQ(c.window.min_height, 700);
  EXPECT_FALSE(c.window.visible);
  EXPECT_EQ(c.package.version, (SemVer{5, 5, 2, ""}));
}

// The page loads its own files and nothing from outside: no map images, no web fonts. The one
// outside host is the sign-in host, in frames. It connects itself only to its own assets (Edges,
// local ones too, and the cloud are reached by native commands), and no form may submit anywhere.
TEST(AppConfig, PolicyNamesOnlyWhatThePageLoads) {
  ASSERT_FALSE(sign_in_host().empty());
  const std::vector<std::pair<std::string, std::string>> directives = {
      {"default-src", "'self'"},
      {"script-src", "'self' 'wasm-unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"font-src", "'self' data:"},
      {"img-src", "'self' data: blob:"},
      {"connect-src", "'self'"},
      {"frame-src", "https://" + std::string(sign_in_host())},
      {"object-src", "'none'"},
      {"base-uri", "'self'"},
      {"form-action", "'none'"},
  };
  std::string expected;
  for (const auto& [name, sources] : directives) expected += (expected.empty() ? "" : "; ") + name + " " + sources;
  const AppConfig c = app_config();
  EXPECT_EQ(c.production_policy, expected);
  // A run against the development server also shows the cloud's stored images, and nothing else more.
  std::string development = expected;
  development.replace(development.find(" blob:;") + 6, 0, " https://*." + std::string(kFileStorageDomain));
  EXPECT_EQ(c.development_policy, development);
}

TEST(SemVer, ParseAndPrecedence) {
  SemVer a, b;
  ASSERT_TRUE(parse_semver("5.5.2", a));
  struct Case {
    const char* other;
    int cmp;  // compare(5.5.2, other)
  };
  const Case cases[] = {{"5.5.2", 0},        {"v5.5.2+build.7", 0}, {"5.5.3", -1},       {"5.10.0", -1},
                        {"6.0.0", -1},       {"5.5.1", 1},          {"5.5.2-rc.1", 1},   {"4.99.99", 1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(parse_semver(c.other, b)) << c.other;
    EXPECT_EQ(compare_semver(a, b), c.cmp) << c.other;
  }
  for (const char* bad : {"", "5.5", "5.5.2.1", "05.5.2", "5.x.2", "5.5.2-", "-1.0.0"}) {
    EXPECT_FALSE(parse_semver(bad, b)) << bad;
  }
  ASSERT_TRUE(parse_semver("1.0.0-alpha.1", a));
  ASSERT_TRUE(parse_semver("1.0.0-alpha.beta", b));
  EXPECT_EQ(compare_semver(a, b), -1);
  ASSERT_TRUE(parse_semver("1.0.0-alpha", b));
  EXPECT_EQ(compare_semver(a, b), 1);
}

TEST(Context, BuiltOnItsOwnThread) {
  auto ctx = generate_context_on_thread(assets::embedded_assets());
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->permissions, &permission_table());
  ASSERT_NE(ctx->assets, nullptr);
  EXPECT_TRUE(ctx->assets->get("/index.html"));
  ASSERT_NE(ctx->icon, nullptr);
  EXPECT_EQ(ctx->icon->size(), 4096u);
  EXPECT_EQ((*ctx->icon)[(16 * 32 + 16) * 4 + 3], 0xff);  // the centre is opaque
}

}  // namespace
}  // namespace halvora::desktop::context
