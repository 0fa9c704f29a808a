#include "desktop/context/app_config.hpp"

#include <charconv>
#include <cmath>

#ifndef HALVORA_UPDATER_ENDPOINT
#define HALVORA_UPDATER_ENDPOINT ""
#endif
#ifndef HALVORA_UPDATER_PUBKEY
#define HALVORA_UPDATER_PUBKEY ""
#endif
#ifndef HALVORA_SIGN_IN_HOST
#define HALVORA_SIGN_IN_HOST ""
#endif

namespace halvora::desktop::context {

namespace {

// The page's styles, fonts and images are its own files: no screen shows a map or uses a web font,
// so no outside host serves it any. The one outside host it may show is the sign-in host, in a frame.
std::string policy(bool development) {
  std::string img = "'self' data: blob:";
  if (development) img += " https://*." + std::string(kFileStorageDomain);
  const std::string frames = sign_in_host().empty() ? "'none'" : "https://" + std::string(sign_in_host());
  return "default-src 'self'; "
         "script-src 'self' 'wasm-unsafe-eval'; "
         "style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:; "
         "img-src " + img + "; "
         // The page reaches Edges (local ones over plain http too) and the cloud through native commands,
         // which keep a session's token to its issuer; it connects itself only to its own assets. (A
         // plain-http source would also let it reach https on the same hosts.)
         "connect-src 'self'; "
         "frame-src " + frames + "; "
         "object-src 'none'; "
         "base-uri 'self'; "
         "form-action 'none'";
}

bool parse_uint(std::string_view s, unsigned& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A leaf in the colours of the product, drawn once: the icon is a constant of the program.
WindowIcon draw_icon() {
  WindowIcon px{};
  const double c = (kIconSize - 1) / 2.0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      std::uint8_t* p = &px[(y * kIconSize + x) * 4];
      double dx = x - c, dy = y - c;
      bool disc = dx * dx + dy * dy <= 15.5 * 15.5;
      // The leaf: the overlap of two discs, tilted along the diagonal.
      double u = (dx + dy) / std::sqrt(2.0), v = (dx - dy) / std::sqrt(2.0);
      bool leaf = (u * u) / 121.0 + (v * v) / 36.0 <= 1.0;
      bool vein = leaf && std::abs(v) < 0.8;
      if (!disc) continue;
      if (vein) { p[0] = 0x12; p[1] = 0x2b; p[2] = 0x1d; }
      else if (leaf) { p[0] = 0x6f; p[1] = 0xd0; p[2] = 0x8c; }
      else { p[0] = 0x12; p[1] = 0x2b; p[2] = 0x1d; }
      p[3] = 0xff;
    }
  }
  return px;
}

}  // namespace

bool parse_semver(std::string_view text, SemVer& out) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return false;
  }
  unsigned parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return false;
    if (!parse_uint(text.substr(0, dot), parts[i])) return false;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  out = {parts[0], parts[1], parts[2], std::string(pre)};
  return true;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](unsigned x, unsigned y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int r = cmp(a.major, b.major)) return r;
  if (int r = cmp(a.minor, b.minor)) return r;
  if (int r = cmp(a.patch, b.patch)) return r;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  // Dot-separated identifiers: numbers compare numerically and sort before words.
  std::string_view x = a.pre, y = b.pre;
  while (!x.empty() && !y.empty()) {
    auto xd = x.find('.'), yd = y.find('.');
    std::string_view xi = x.substr(0, xd), yi = y.substr(0, yd);
    unsigned xn = 0, yn = 0;
    bool xnum = parse_uint(xi, xn), ynum = parse_uint(yi, yn);
    int r = 0;
    if (xnum && ynum) r = cmp(xn, yn);
    else if (xnum != ynum) r = xnum ? -1 : 1;
    else r = xi < yi ? -1 : (xi > yi ? 1 : 0);
    if (r) return r;
    x = xd == std::string_view::npos ? std::string_view{} : x.substr(xd + 1);
    y = yd == std::string_view::npos ? std::string_view{} : y.substr(yd + 1);
  }
  return x.empty() == y.empty() ? 0 : (x.empty() ? -1 : 1);
}

std::string_view sign_in_host() { return HALVORA_SIGN_IN_HOST; }

std::string production_policy() { return policy(false); }
std::string development_policy() { return policy(true); }

UpdaterConfig updater_config_from_build() { return {HALVORA_UPDATER_ENDPOINT, HALVORA_UPDATER_PUBKEY}; }

AppConfig app_config() {
  AppConfig c;
  c.production_policy = production_policy();
  c.development_policy = development_policy();
  c.updater = updater_config_from_build();
  parse_semver(kVersion, c.package.version);
  return c;
}

const WindowIcon& default_window_icon() {
  static const WindowIcon icon = draw_icon();
  return icon;
}

}  // namespace halvora::desktop::context
