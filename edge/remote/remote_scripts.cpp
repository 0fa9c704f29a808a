// Filling in the remote host scripts.
#include "edge/remote/remote_scripts.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

#include "edge/resources/install_resources.hpp"

namespace halvora::edge::installer {

namespace {

// Fills the stored shell texts. The inspection and preservation texts go out as they are; the
// staging, cleanup and deployment texts get their placeholders replaced. The filling functions
// check the values before they copy the text, so a bad value gives an error and never a
// half-filled script. The checks carry the whole burden, because replacement is plain text
// substitution without quoting.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Resumes after the inserted text, so a value that holds `from` itself cannot loop without
    // end. `from` must not be empty, since an empty one matches at every position.
    at += to.size();
  }
}

std::string unsafe(std::string_view name) {
  return "Remote Edge deployment value " + std::string(name) + " is not safe to pass to the remote shell.";
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An https URL of characters that mean nothing to sh inside single quotes or to curl's globbing.
bool is_safe_url(std::string_view url) {
  if (url.rfind("https://", 0) != 0 || url.size() > 2048) return false;
  for (char c : url) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~:/%+@=&,").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("the system's random source failed");
  // Byte 6 gets the version and byte 8 the variant: 0xff becomes 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

bool is_uuid_v4_text(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (!is_lower_hex(t[i])) {
      return false;
    }
  }
  // Character 14 is the first digit of byte 6, character 19 that of byte 8, whose top bits 10
  // leave only 8, 9, a or b.
  return t[14] == '4' && std::string_view("89ab").find(t[19]) != std::string_view::npos;
}

std::string inspection_script() { return scripts::inspection; }
std::string preservation_script() { return scripts::preservation; }

Result<std::string> staging_script(std::string_view staging_id) {
  if (!is_uuid_v4_text(staging_id)) return fail(unsafe("staging id"));
  std::string s = scripts::staging;
  replace_all(s, "__STAGING_ID__", staging_id);
  return s;
}

Result<std::string> cleanup_script(std::string_view staging_id) {
  if (!is_uuid_v4_text(staging_id)) return fail(unsafe("staging id"));
  std::string s = scripts::cleanup;
  replace_all(s, "__STAGING_ID__", staging_id);
  return s;
}

Result<std::string> deployment_script(const DeploymentValues& v) {
  if (!is_uuid_v4_text(v.staging_id)) return fail(unsafe("staging id"));
  if (!is_safe_url(v.bundle_url)) return fail(unsafe("bundle URL"));
  // The length comes first, since the loop below would accept an empty digest.
  if (v.bundle_sha256.size() != 64) return fail(unsafe("bundle digest"));
  for (char c : v.bundle_sha256)
    if (!is_lower_hex(c)) return fail(unsafe("bundle digest"));
  // This check admits only ASCII letters, digits, ".", "-" and "+", none of which sh expands or
  // splits on.
  if (!resources::is_valid_release_version(v.release_version)) return fail(unsafe("release version"));
  if (v.image_arch != "amd64" && v.image_arch != "arm64") return fail(unsafe("architecture"));
  std::string s = scripts::deployment;
  // Each call scans the whole text, earlier insertions included, so the order is part of the
  // result.
  replace_all(s, "__STAGING_ID__", v.staging_id);
  replace_all(s, "__BUNDLE_URL__", v.bundle_url);
  replace_all(s, "__BUNDLE_SHA256__", v.bundle_sha256);
  replace_all(s, "__RELEASE_VERSION__", v.release_version);
  replace_all(s, "__IMAGE_ARCH__", v.image_arch);
  return s;
}

}  // namespace halvora::edge::installer
