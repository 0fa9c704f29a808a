/*
 * Answers requests for the embedded front end. serve_asset is the entry point: it resolves the
 * request to a table path, decompresses that entry into a new buffer, picks the content type, and
 * for a path ending in .html writes nonces into the buffer and builds the matching policy header.
 * The nonces go into the page before the header is joined, because the header lists the very
 * values placed in the body. Nothing is cached between requests, so two loads of one page carry
 * different nonces. The provider's table is the only lasting state here.
 */
#include "desktop/assets/asset_provider.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace halvora::desktop::assets {

std::optional<Bytes> brotli_decode(const unsigned char* data, std::size_t size, std::size_t plain_size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  // The output size is fixed in advance from the table, and Bytes leaves the elements
  // uninitialised, so no byte may be read before the decoder has succeeded.
  Bytes out(plain_size);
  const std::uint8_t* next_in = data;
  std::size_t avail_in = size;
  std::uint8_t* next_out = out.data();
  std::size_t avail_out = out.size();
  // One call is enough because the whole input and all the output space are supplied at once. A
  // stream that wants more of either returns a result other than success.
  const BrotliDecoderResult r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
  // Destroyed before the result is checked, so the failure return below cannot leak the decoder.
  BrotliDecoderDestroyInstance(st);
  // A stream that ends early, carries bytes after its end, or decodes to another size is damaged.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || avail_out != 0) return std::nullopt;
  return out;
}

std::optional<Bytes> AssetProvider::get(std::string_view path) const {
  const AssetEntry* e = table_.assets.find(path);
  if (e == nullptr) return std::nullopt;
  return brotli_decode(e->data, e->size, e->plain_size);
}

// A page with no entry of its own still gets the shared hashes. The returned views point into the
// table's text; no characters are copied.
std::vector<std::string_view> AssetProvider::script_hashes_for(std::string_view page_path) const {
  std::vector<std::string_view> out(table_.script_hashes.begin(), table_.script_hashes.end());
  if (const PageHashes* p = table_.pages.find(page_path)) {
    out.insert(out.end(), p->inline_hashes.begin(), p->inline_hashes.end());
  }
  return out;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The length is tested first, so memcmp never reads past a short file. Looking for "WEBP" at
// offset 8 needs 12 bytes, so a 10-byte file simply does not match.
bool starts_at(std::span<const std::uint8_t> b, std::size_t off, std::string_view magic) {
  return b.size() >= off + magic.size() && std::memcmp(b.data() + off, magic.data(), magic.size()) == 0;
}

// Signatures of the binary formats a web interface carries. Text formats are left to the extension.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> b) {
  using namespace std::string_view_literals;
  // The sv suffix keeps each literal's full length. Without it, the signatures that contain zero
  // bytes would be cut at the first one.
  if (starts_at(b, 0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_at(b, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_at(b, 0, "GIF87a"sv) || starts_at(b, 0, "GIF89a"sv)) return "image/gif";
  // RIFF is a container shared with other formats, so the tag at offset 8 has to match as well.
  if (starts_at(b, 0, "RIFF"sv) && starts_at(b, 8, "WEBP"sv)) return "image/webp";
  // Has to come before the general "ftyp" test further down, which would answer video/mp4 for an
  // AVIF image.
  if (starts_at(b, 4, "ftypavif"sv)) return "image/avif";
  if (starts_at(b, 0, "\x00\x00\x01\x00"sv) && b.size() > 6) return "image/vnd.microsoft.icon";
  if (starts_at(b, 0, "BM"sv) && b.size() > 14) return "image/bmp";
  // The literal is split because the "a" of "asm" is a hex digit and would otherwise be read as
  // part of the \x00 escape.
  if (starts_at(b, 0, "\x00" "asm"sv)) return "application/wasm";
  if (starts_at(b, 0, "wOFF"sv)) return "font/woff";
  if (starts_at(b, 0, "wOF2"sv)) return "font/woff2";
  if (starts_at(b, 0, "\x00\x01\x00\x00\x00"sv)) return "font/ttf";
  if (starts_at(b, 0, "OTTO"sv)) return "font/otf";
  if (starts_at(b, 0, "glTF"sv)) return "model/gltf-binary";
  if (starts_at(b, 0, "%PDF-"sv)) return "application/pdf";
  if (starts_at(b, 0, "PK\x03\x04"sv)) return "application/zip";
  if (starts_at(b, 0, "\x1f\x8b"sv)) return "application/gzip";
  if (starts_at(b, 0, "OggS"sv)) return "audio/ogg";
  if (starts_at(b, 0, "fLaC"sv)) return "audio/flac";
  if (starts_at(b, 0, "ID3"sv)) return "audio/mpeg";
  if (starts_at(b, 4, "ftyp"sv)) return "video/mp4";
  if (starts_at(b, 0, "\x1a\x45\xdf\xa3"sv)) return "video/webm";
  return std::nullopt;
}

struct ExtType {
  std::string_view ext;
  std::string_view type;
};

// Extensions are stored in lower case and without the dot, the form content_type_for compares
// against. An entry with a capital letter could never match.
constexpr std::array kExtensionTypes{
    ExtType{"html", "text/html"},          ExtType{"htm", "text/html"},
    ExtType{"js", "text/javascript"},      ExtType{"mjs", "text/javascript"},
    ExtType{"cjs", "text/javascript"},     ExtType{"css", "text/css"},
    ExtType{"less", "text/css"},           ExtType{"sass", "text/css"},
    ExtType{"styl", "text/css"},           ExtType{"csv", "text/csv"},
    ExtType{"json", "application/json"},   ExtType{"map", "application/json"},
    ExtType{"jsonld", "application/ld+json"}, ExtType{"webmanifest", "application/manifest+json"},
    ExtType{"geojson", "application/geo+json"}, ExtType{"txt", "text/plain"},
    ExtType{"md", "text/markdown"},        ExtType{"xml", "text/xml"},
    ExtType{"svg", "image/svg+xml"},       ExtType{"ico", "image/vnd.microsoft.icon"},
    ExtType{"png", "image/png"},           ExtType{"jpg", "image/jpeg"},
    ExtType{"jpeg", "image/jpeg"},         ExtType{"gif", "image/gif"},
    ExtType{"webp", "image/webp"},         ExtType{"avif", "image/avif"},
    ExtType{"wasm", "application/wasm"},   ExtType{"woff", "font/woff"},
    ExtType{"woff2", "font/woff2"},        ExtType{"ttf", "font/ttf"},
    ExtType{"otf", "font/otf"},            ExtType{"glb", "model/gltf-binary"},
    ExtType{"gltf", "model/gltf+json"},    ExtType{"mp4", "video/mp4"},
    ExtType{"webm", "video/webm"},         ExtType{"rtf", "application/rtf"},
    ExtType{"pdf", "application/pdf"},     ExtType{"bin", "application/octet-stream"},
};

// 128 random bits, in standard base64 (the form a CSP nonce source takes).
std::string random_nonce() {
  unsigned char bytes[kNonceBytes];
  // Failing here is better than sending a predictable nonce. The exception passes through
  // apply_page_policy and serve_asset, as neither catches it.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a CSP nonce");
  // For 16 bytes this is 4 * ((16 + 2) / 3) + 1 = 25: 24 base64 characters and the terminating
  // zero that EVP_EncodeBlock writes. The returned length is 24, without the zero.
  unsigned char text[4 * ((kNonceBytes + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(text, bytes, sizeof bytes);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

// Replaces each occurrence of `placeholder` with a new nonce; returns the nonces in order.
std::vector<std::string> fill_nonces(Bytes& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::string_view text(reinterpret_cast<const char*>(page.data()), page.size());
  // A page without the placeholder is left as it is, and the empty result tells add_sources that
  // there is no nonce to allow.
  if (text.find(placeholder) == std::string_view::npos) return nonces;
  // `text` looks into the page's own storage, so the new content is built separately and assigned
  // only after the last read.
  std::string out;
  out.reserve(page.size());
  std::size_t pos = 0;
  // The search continues behind the placeholder in the original text, so an inserted nonce is
  // never scanned itself.
  for (std::size_t hit; (hit = text.find(placeholder, pos)) != std::string_view::npos; pos = hit + placeholder.size()) {
    out.append(text.substr(pos, hit - pos));
    nonces.push_back(random_nonce());
    out.append(nonces.back());
  }
  out.append(text.substr(pos));
  page.assign(out.begin(), out.end());
  return nonces;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at semicolons, then at whitespace: the first word is the name and the rest are sources.
// "default-src 'self'; ; img-src data:" gives two directives, as the blank part between the
// semicolons is skipped.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!policy.empty()) {
    std::size_t semi = policy.find(';');
    std::string_view part = policy.substr(0, semi);
    // Without a further semicolon, `part` already holds the whole remainder, and emptying the
    // policy ends the loop.
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && is_space(part[i])) ++i;
      std::size_t start = i;
      while (i < part.size() && !is_space(part[i])) ++i;
      if (i > start) words.emplace_back(part.substr(start, i - start));
    }
    if (words.empty()) continue;
    Directive d{words.front(), {words.begin() + 1, words.end()}};
    out.push_back(std::move(d));
  }
  return out;
}

void add_sources(std::vector<Directive>& policy, std::string_view name, const std::vector<std::string>& nonces,
                 std::span<const std::string_view> hashes) {
  // With nothing to allow, the policy must stay untouched: creating the directive anyway would
  // make it take over from default-src for this kind of resource.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
  if (it == policy.end()) {
    policy.push_back({std::string(name), {}});
    // push_back may have moved the elements, so the iterator is taken again.
    it = policy.end() - 1;
  }
  // A newly created directive no longer inherits from default-src, so without 'self' files from
  // the application's own origin could be refused.
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.emplace_back("'self'");
  }
  // The single quotes are part of the CSP syntax. The hashes are added unchanged because the table
  // stores them with their quotes.
  for (const auto& n : nonces) it->sources.push_back("'nonce-" + n + "'");
  for (auto h : hashes) it->sources.emplace_back(h);
}

}  // namespace

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes) {
  // SVG is text, so its name decides even if the leading bytes happen to resemble a binary
  // signature.
  if (!ends_with(path, ".svg")) {
    if (auto t = sniff(bytes)) return std::string(*t);
  }
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  // A dot counts only within the last path segment: "/v1.2/readme" has no extension and falls
  // through to application/octet-stream.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot + 1));
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and char may be signed.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& e : kExtensionTypes) {
      if (e.ext == ext) return std::string(e.type);
    }
  }
  return "application/octet-stream";
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present: "%41" becomes 4 * 16 + 1 = 65, "A", while a trailing "%4" is
    // copied as it stands. Output is not scanned again, so "%2541" becomes "%41" and not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string resolve_request_path(const AssetProvider& provider, std::string_view request_path) {
  // Cut before decoding, so that an escaped "%3F" stays part of the path instead of starting a
  // query.
  std::size_t cut = request_path.find_first_of("?#");
  std::string path = percent_decode(request_path.substr(0, cut));
  // One trailing slash is dropped, so "/docs/" tries "/docs", "/docs.html" and "/docs/index.html"
  // in that order. A plain "/" becomes empty and turns into "/index.html".
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  for (std::string candidate : {path, path + ".html", path + "/index.html"}) {
    if (provider.contains(candidate)) return candidate;
  }
  // Returned without a lookup, so the caller must still handle a failed get. An unknown path
  // therefore receives the start page and not an error.
  return "/index.html";
}

std::string apply_page_policy(std::string_view policy, Bytes& page,
                              std::span<const std::string_view> script_hashes) {
  auto directives = parse_policy(policy);
  auto script_nonces = fill_nonces(page, kScriptNoncePlaceholder);
  auto style_nonces = fill_nonces(page, kStyleNoncePlaceholder);
  // Only scripts have hashes from the table; styles are allowed through their nonces alone.
  add_sources(directives, "script-src", script_nonces, script_hashes);
  add_sources(directives, "style-src", style_nonces, {});
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

AssetResponse serve_asset(const AssetProvider& provider, std::string_view request_path, std::string_view policy,
                          std::string_view origin) {
  AssetResponse r;
  r.allow_origin = std::string(origin);
  r.served_path = resolve_request_path(provider, request_path);
  auto body = provider.get(r.served_path);
  if (!body) {
    // Only a damaged table (or one without "/index.html") gets here.
    r.status = 500;
    r.content_type = "text/plain";
    std::string_view msg = "asset could not be read";
    r.body.assign(msg.begin(), msg.end());
    return r;
  }
  // The body is this request's own decoded copy, so the nonces written below never touch the
  // embedded data.
  r.body = std::move(*body);
  r.content_type = content_type_for(r.served_path, r.body);
  // The resolved path is tested, not the requested one, so a request for "/about" answered by
  // "/about.html" gets its policy too.
  if (ends_with(r.served_path, ".html")) {
    auto hashes = provider.script_hashes_for(r.served_path);
    r.content_security_policy = apply_page_policy(policy, r.body, hashes);
  }
  return r;
}

}  // namespace halvora::desktop::assets
