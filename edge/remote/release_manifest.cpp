// Reading the release checksum manifest.
#include "edge/remote/release_manifest.hpp"

#include <sstream>
#include <vector>

#include "base/files.hpp"
#include "core/net/http_download.hpp"

namespace halvora::edge::installer {

// Scans the whole manifest rather than stopping at the first match, so that a repeated name is
// noticed.
Result<std::string> find_bundle_digest(std::string_view manifest, std::string_view bundle_name) {
  const std::string refused =
      "Release checksum manifest has no unique valid entry for " + std::string(bundle_name) + ".";
  std::istringstream in{std::string(manifest)};
  std::string line;
  int count = 0;
  std::string digest;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    // Blank lines and lines with more or fewer than two words are skipped, not treated as errors.
    if (f.size() != 2) continue;
    std::string name = f[1];
    // Strips the leading asterisks: "*a.tar.gz" becomes "a.tar.gz", and a name of asterisks alone
    // becomes empty.
    name.erase(0, name.find_first_not_of('*') == std::string::npos ? name.size() : name.find_first_not_of('*'));
    if (name != bundle_name) continue;
    ++count;
    digest = f[0];
  }
  // Two entries for the bundle are refused even when their digests agree.
  if (count != 1 || digest.size() != 64) return fail(refused);
  for (char& c : digest) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail(refused);
  }
  return digest;
}

Result<std::string> fetch_release_manifest(const std::string& url, std::chrono::milliseconds connect,
                                           std::chrono::milliseconds stall) {
  net::DownloadOptions options(net::Sender::Program);
  options.connect_timeout = connect;
  options.stall_timeout = stall;
  options.stall_timeout_named = kManifestStallTimeout;
  std::string body;
  // Keeps the callbacks' own messages, which are returned as they stand; other download errors get
  // the "Could not download" prefix below.
  std::optional<std::string> refused;
  auto head = net::download_blocking(
      url,
      [&](const net::DownloadHead& h) -> Status {
        if (h.status < 200 || h.status > 299) {
          std::string reason(net::standard_reason_phrase(h.status));
          refused = "Could not download the release checksum manifest (" + std::to_string(h.status) +
                    (reason.empty() ? "" : " " + reason) + ") from " + url + ".";
          return fail(*refused);
        }
        return {};
      },
      [&](std::span<const char> piece) -> Status {
        // Tested before appending, so the body never exceeds the limit; exactly 1 MiB still
        // passes.
        if (body.size() + piece.size() > kManifestMaxBytes) {
          refused = "Could not read the release checksum manifest: it is larger than 1 MiB.";
          return fail(*refused);
        }
        body.append(piece.data(), piece.size());
        return {};
      },
      options);
  // Must come before the test of `head`: a refusal from a callback also ends the download, and its
  // exact text would be lost.
  if (refused) return fail(*refused);
  if (!head) return fail("Could not download " + url + ": " + head.error().message);
  if (!is_valid_utf8(body)) return fail("Could not read the release checksum manifest: it is not UTF-8 text.");
  return body;
}

}  // namespace halvora::edge::installer
