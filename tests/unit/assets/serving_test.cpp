// Serving the embedded web interface, against the placeholder table built from
// tests/fixtures/web_placeholder by the same generator as the program's own.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "desktop/assets/asset_provider.hpp"

namespace halvora::desktop::assets {
namespace {

// script-src stands between two other directives, so a test can tell a source added inside it from
// one tacked on at the end of the whole policy.
constexpr const char* kPolicy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'";
constexpr const char* kOrigin = "halvora://localhost";

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class Serving : public ::testing::Test {
 protected:
  AssetProvider provider{embedded_assets()};
  AssetResponse get(const std::string& path) { return serve_asset(provider, path, kPolicy, kOrigin); }
};

TEST_F(Serving, FallbacksAndContentTypes) {
  // served is the path of the asset after any fallback, and type is judged for that asset:
  // /static/missing.js is expected as text/html because index.html answers it.
  struct Case {
    const char* request;
    const char* served;
    const char* type;
  };
  // A path with no asset is tried as a page name before index.html answers: /404 finds /404.html.
  // In app%2Ejs?v=3#top the query and fragment are dropped and %2E becomes a dot, which leaves
  // /static/app.js.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/sites/42/sensors", "/index.html", "text/html"},  // a route of the page
      {"/404", "/404.html", "text/html"},
      {"/demo", "/index.html", "text/html"},              // neither /demo.html nor /demo/index.html
      {"/static/missing.js", "/index.html", "text/html"},
      {"/INDEX.HTML", "/index.html", "text/html"},        // letter case matters
      {"/static/app.js", "/static/app.js", "text/javascript"},
      {"/static/app%2Ejs?v=3#top", "/static/app.js", "text/javascript"},
      {"/static/app.css", "/static/app.css", "text/css"},
      {"/static/model.glb", "/static/model.glb", "model/gltf-binary"},
      {"/demo/layer.geojson", "/demo/layer.geojson", "application/geo+json"},
      {"/static/fonts/placeholder.woff2", "/static/fonts/placeholder.woff2", "font/woff2"},
      {"/robots.txt", "/robots.txt", "text/plain"},
      {"/_headers", "/_headers", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto r = get(c.request);
    // A fallback is a 200 as well, even for /static/missing.js, so a caller has to look at
    // served_path to learn that the asset was absent.
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.served_path, c.served) << c.request;
    EXPECT_EQ(r.content_type, c.type) << c.request;
    EXPECT_EQ(r.allow_origin, kOrigin);
    EXPECT_EQ(r.content_security_policy.has_value(), std::string(c.served).ends_with(".html")) << c.request;
    EXPECT_FALSE(r.body.empty()) << c.request;
  }
}

TEST_F(Serving, PagesCarryThePolicyWithScriptHashes) {
  auto r = get("/");
  ASSERT_TRUE(r.content_security_policy);
  const std::string& csp = *r.content_security_policy;
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-")) << csp;
  std::regex hash("'sha256-[A-Za-z0-9+/]{43}='");
  EXPECT_EQ(std::distance(std::sregex_iterator(csp.begin(), csp.end(), hash), std::sregex_iterator()),
            static_cast<long>(provider.table().script_hashes.size()));
  EXPECT_EQ(provider.table().script_hashes.size(), 1u);  // static/app.js
  EXPECT_EQ(csp.find("nonce"), std::string::npos);
  EXPECT_TRUE(csp.ends_with("style-src 'self' 'unsafe-inline'")) << csp;
}

TEST_F(Serving, NotFoundPageGetsAFreshStyleNonceEachTime) {
  // Both paths lead to /404.html, so two nonces that differ must come from the responses and not
  // from the page.
  auto a = get("/404");
  auto b = get("/404.html");
  // 128 random bits each: 16 bytes in base64.
  std::regex nonce("style-src 'self' 'unsafe-inline' 'nonce-([A-Za-z0-9+/]{22}==)'");
  std::smatch ma, mb;
  // ma and mb hold iterators into the policy strings, so a and b must stay alive and unchanged
  // while the matches are read.
  ASSERT_TRUE(std::regex_search(*a.content_security_policy, ma, nonce)) << *a.content_security_policy;
  ASSERT_TRUE(std::regex_search(*b.content_security_policy, mb, nonce));
  EXPECT_NE(ma[1].str(), mb[1].str());
  // Browsers ignore 'unsafe-inline' in a directive that has a nonce, so the inline style applies
  // only if its attribute carries the same value as the policy.
  EXPECT_NE(text(a.body).find("nonce=\"" + ma[1].str() + "\""), std::string::npos);
  EXPECT_EQ(text(a.body).find(kStyleNoncePlaceholder), std::string::npos);
}

TEST(PagePolicy, NoncesPerOccurrenceAndSelfAdded) {
  std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) + "\"></script><script nonce=\"" +
                     std::string(kScriptNoncePlaceholder) + "\"></script>";
  Bytes bytes(page.begin(), page.end());
  std::vector<std::string_view> hashes{"'sha256-x'"};
  // The directive lacks 'self', so it is added after the existing source, followed by one nonce
  // per placeholder and then the hashes; object-src stays as it was.
  auto csp = apply_page_policy("script-src https://cdn.example; object-src 'none'", bytes, hashes);
  std::smatch m;
  std::regex re("^script-src https://cdn.example 'self' 'nonce-([A-Za-z0-9+/]{22}==)' 'nonce-([A-Za-z0-9+/]{22}==)' "
                "'sha256-x'; object-src 'none'$");
  ASSERT_TRUE(std::regex_match(csp, m, re)) << csp;
  EXPECT_NE(m[1].str(), m[2].str());
  // No directive for nonces yet: one is made.
  Bytes style(kStyleNoncePlaceholder.begin(), kStyleNoncePlaceholder.end());
  auto csp2 = apply_page_policy("default-src 'self'", style, {});
  EXPECT_TRUE(std::regex_match(csp2, std::regex("default-src 'self'; style-src 'self' 'nonce-[A-Za-z0-9+/]{22}=='"))) << csp2;
}

TEST(ContentType, SignaturesWinOverExtensionsExceptForSvg) {
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  EXPECT_EQ(content_type_for("/logo.bin", png), "image/png");
  EXPECT_EQ(content_type_for("/logo.svg", png), "image/svg+xml");
  const std::uint8_t wasm[] = {0, 'a', 's', 'm', 1, 0, 0, 0};
  EXPECT_EQ(content_type_for("/static/core_bg.wasm", wasm), "application/wasm");
  EXPECT_EQ(content_type_for("/notes.md", {}), "text/markdown");
  EXPECT_EQ(content_type_for("/lib/index.cjs", {}), "text/javascript");
  EXPECT_EQ(content_type_for("/some.file.unknownext", {}), "application/octet-stream");
  // The last dot belongs to the directory v1.2, so readme counts as having no extension.
  EXPECT_EQ(content_type_for("/v1.2/readme", {}), "application/octet-stream");
}

TEST(PercentDecode, KeepsMalformedEscapes) {
  EXPECT_EQ(percent_decode("/a%20b"), "/a b");
  EXPECT_EQ(percent_decode("/a%2"), "/a%2");
  EXPECT_EQ(percent_decode("/a%zz"), "/a%zz");
  EXPECT_EQ(percent_decode("%41%42"), "AB");
}

TEST(Brotli, DamagedStreamsAreRefused) {
  AssetProvider p{embedded_assets()};
  const AssetEntry* e = p.table().assets.find("/index.html");
  ASSERT_NE(e, nullptr);
  auto whole = brotli_decode(e->data, e->size, e->plain_size);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), e->plain_size);
  EXPECT_NE(text(*whole).find("<html"), std::string::npos);
  // Without its last byte the stream never reaches its end, and the bytes decoded up to there must
  // not be returned as a result.
  EXPECT_FALSE(brotli_decode(e->data, e->size - 1, e->plain_size));
  std::vector<unsigned char> extra(e->data, e->data + e->size);
  // The stream is complete before this byte, so the decoder must also check that the whole input
  // was used.
  extra.push_back(0);
  EXPECT_FALSE(brotli_decode(extra.data(), extra.size(), e->plain_size));
  // A table whose decoded size disagrees with its stream is damaged too.
  EXPECT_FALSE(brotli_decode(e->data, e->size, e->plain_size - 1));
  // plain_size has to match exactly: here the stream ends one byte short of the promised length.
  EXPECT_FALSE(brotli_decode(e->data, e->size, e->plain_size + 1));
}

}  // namespace
}  // namespace halvora::desktop::assets
