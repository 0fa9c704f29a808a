// Serves the embedded web interface: the lookup with its fallbacks, per-request decompression, the
// content type, and the content security policy with fresh nonces for every HTML page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assets/asset_table.hpp"

namespace halvora::desktop::assets {

// Placeholders that a page of the table writes where the shell puts a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__HALVORA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__HALVORA_STYLE_NONCE__";
// Random bytes behind each nonce (128 bits, so that a page cannot guess one).
inline constexpr std::size_t kNonceBytes = 16;

// An allocator that leaves new elements uninitialised, so that a file is written once, by its decoder.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The bytes of a served file.
using Bytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// Decodes one complete Brotli stream of `plain_size` bytes into a buffer of that size, in one pass;
// nothing when the stream is damaged or truncated, or decodes to another size.
std::optional<Bytes> brotli_decode(const unsigned char* data, std::size_t size, std::size_t plain_size);

class AssetProvider {
 public:
  explicit AssetProvider(EmbeddedAssets table) : table_(table) {}

  // The decompressed bytes of the file with exactly this path, or nothing.
  std::optional<Bytes> get(std::string_view path) const;
  bool contains(std::string_view path) const { return table_.assets.find(path) != nullptr; }
  // Every script hash, then the page's own inline-script hashes.
  std::vector<std::string_view> script_hashes_for(std::string_view page_path) const;
  const EmbeddedAssets& table() const { return table_; }

 private:
  EmbeddedAssets table_;
};

struct AssetResponse {
  int status = 200;
  std::string served_path;  // the table entry that answered
  std::string content_type;
  Bytes body;
  std::string allow_origin;
  std::optional<std::string> content_security_policy;  // HTML pages only
};

// The content type of a file, from its leading bytes (except for .svg) and then its extension.
// Unknown extensions are application/octet-stream.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes);

// Percent-decodes a URL path; a malformed escape is kept as written.
std::string percent_decode(std::string_view text);

// The table path that answers a request path: the path itself, then with ".html", then with
// "/index.html", else "/index.html". Query and fragment are ignored.
std::string resolve_request_path(const AssetProvider& provider, std::string_view request_path);

// The policy header for one HTML response. Every nonce placeholder in `page` is replaced by a new
// random number, which joins the policy with the page's script hashes.
std::string apply_page_policy(std::string_view policy, Bytes& page,
                              std::span<const std::string_view> script_hashes);

// Answers one request to the application's origin.
AssetResponse serve_asset(const AssetProvider& provider, std::string_view request_path, std::string_view policy,
                          std::string_view origin);

}  // namespace halvora::desktop::assets
