// halvora-asset-table: turns the built web interface into the program's embedded asset table.
// Every file becomes one Brotli stream in a blob that the generated source includes with .incbin;
// paths are placed by a perfect hash; scripts get their CSP hashes.
//
//   halvora-asset-table --input DIR --output-dir DIR --name NAME [--quality 0-11] [--depfile FILE]
//
// Writes NAME.cpp and NAME.bin (rewritten only when their content changes) and, with --depfile, a
// Makefile-style list of every input file and folder so that the build reruns it on any change.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/assets/phf.hpp"

namespace fs = std::filesystem;
using halvora::desktop::assets::build_phf;
using halvora::desktop::assets::PhfLayout;

namespace {

// Fixed so that the same input gives the same table, build after build.
constexpr std::uint64_t kAssetSeed = 0x48616c766f726131ULL;
constexpr std::uint64_t kPageSeed = 0x48616c766f726132ULL;

struct Asset {
  std::string path;  // "/…"
  fs::path file;
  std::string bytes;
  std::string compressed;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "halvora-asset-table: %s\n", why.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_if_changed(const fs::path& p, const std::string& content) {
  std::error_code ec;
  if (fs::exists(p, ec) && fs::file_size(p, ec) == content.size() && read_file(p) == content) return;
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + tmp.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, p, ec);
  if (ec) die("cannot replace " + p.string() + ": " + ec.message());
}

std::string brotli(const std::string& in, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    die("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string csp_sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Hashes of the scripts written inline in a page (<script> without a src attribute).
std::vector<std::string> inline_script_hashes(const std::string& page) {
  std::vector<std::string> out;
  std::string low = lower(page);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(pos, tag_end - pos);
    std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool external = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                    tag.find("\nsrc=") != std::string::npos;
    if (!external) out.push_back(csp_sha256(std::string_view(page).substr(tag_end + 1, close - tag_end - 1)));
    pos = close + 8;
  }
  return out;
}

// A C++ string literal; octal escapes never run into the next character.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string make_symbol(std::string_view name) {
  std::string out = "halvora_assets_";
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

std::string depfile_escape(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == ' ' || c == '#' || c == '$') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path input, output_dir, depfile;
  std::string name;
  int quality = BROTLI_MAX_QUALITY;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--input") input = value();
    else if (a == "--output-dir") output_dir = value();
    else if (a == "--name") name = value();
    else if (a == "--depfile") depfile = value();
    else if (a == "--quality") quality = std::atoi(value().c_str());
    else die("unknown argument " + a);
  }
  if (input.empty() || output_dir.empty() || name.empty()) {
    die("usage: halvora-asset-table --input DIR --output-dir DIR --name NAME [--quality 0-11] [--depfile FILE]");
  }
  if (quality < 0 || quality > BROTLI_MAX_QUALITY) die("--quality takes 0 to 11");
  std::error_code ec;
  if (!fs::is_directory(input, ec)) die("input folder " + input.string() + " does not exist");
  input = fs::canonical(input);
  fs::create_directories(output_dir, ec);

  std::vector<Asset> assets;
  std::vector<std::string> folders{input.string()};
  for (auto it = fs::recursive_directory_iterator(input, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) {
      folders.push_back(it->path().string());
      continue;
    }
    if (!it->is_regular_file()) continue;
    Asset a;
    a.file = it->path();
    a.path = "/" + it->path().lexically_relative(input).generic_string();
    assets.push_back(std::move(a));
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
  if (std::none_of(assets.begin(), assets.end(), [](const Asset& a) { return a.path == "/index.html"; })) {
    die(input.string() + " has no index.html: every unknown path is answered with it");
  }

  // Quality 11 is slow; spread the files over the machine's cores.
  std::atomic<std::size_t> next{0};
  unsigned workers = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < assets.size();) {
        assets[i].bytes = read_file(assets[i].file);
        assets[i].compressed = brotli(assets[i].bytes, quality);
      }
    });
  }
  for (auto& t : pool) t.join();

  std::vector<std::string> script_hashes;
  struct Page {
    std::string path;
    std::vector<std::string> hashes;
  };
  std::vector<Page> pages;
  for (const auto& a : assets) {
    std::string lp = lower(a.path);
    if (ends_with(lp, ".js") || ends_with(lp, ".mjs")) script_hashes.push_back(csp_sha256(a.bytes));
    if (ends_with(a.path, ".html")) pages.push_back({a.path, inline_script_hashes(a.bytes)});
  }

  std::vector<std::string_view> keys;
  for (const auto& a : assets) keys.push_back(a.path);
  auto layout = build_phf(keys, kAssetSeed);
  if (!layout) die("no perfect hash found for the asset paths");
  std::vector<std::string_view> page_keys;
  for (const auto& p : pages) page_keys.push_back(p.path);
  auto page_layout = build_phf(page_keys, kPageSeed);
  if (!page_layout) die("no perfect hash found for the pages");

  const std::string symbol = make_symbol(name);
  const fs::path bin_path = fs::absolute(output_dir / (name + ".bin"));
  std::string blob;
  std::ostringstream cpp;
  cpp << "// Generated by halvora-asset-table from " << input.filename().string() << ": do not edit.\n"
      << "#include \"desktop/assets/asset_table.hpp\"\n\n"
      << "__asm__(\".pushsection .rodata." << symbol << ",\\\"a\\\",@progbits\\n\"\n"
      << "        \".balign 16\\n\"\n"
      << "        \".globl " << symbol << "_blob\\n\"\n"
      << "        \"" << symbol << "_blob:\\n\"\n"
      << "        \".incbin \\\"" << bin_path.string() << "\\\"\\n\"\n"
      << "        \".popsection\\n\");\n"
      << "extern \"C\" const unsigned char " << symbol << "_blob[];\n\n"
      << "namespace {\n\nusing namespace halvora::desktop::assets;\n\n";

  auto write_disps = [&](const char* var, const PhfLayout& l) {
    cpp << "const Displacement " << var << "[] = {";
    for (std::size_t i = 0; i < l.disps.size(); ++i) {
      cpp << (i % 6 == 0 ? "\n    " : " ") << "{" << l.disps[i].d1 << "u, " << l.disps[i].d2 << "u},";
    }
    cpp << "\n};\n\n";
  };
  write_disps("kAssetDisps", *layout);
  cpp << "const AssetEntry kAssets[] = {\n";
  std::size_t total_in = 0;
  for (std::size_t idx : layout->order) {
    const Asset& a = assets[idx];
    cpp << "    {" << literal(a.path) << ", " << symbol << "_blob + " << blob.size() << ", " << a.compressed.size()
        << ", " << a.bytes.size() << "},\n";
    blob += a.compressed;
    total_in += a.bytes.size();
  }
  cpp << "};\n\n";

  if (script_hashes.empty()) {
    cpp << "constexpr std::span<const std::string_view> kScriptHashes{};\n\n";
  } else {
    cpp << "const std::string_view kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) cpp << "    " << literal(h) << ",\n";
    cpp << "};\n\n";
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].hashes.empty()) continue;
    cpp << "const std::string_view kPageInline" << i << "[] = {";
    for (const auto& h : pages[i].hashes) cpp << literal(h) << ", ";
    cpp << "};\n";
  }
  write_disps("kPageDisps", *page_layout);
  cpp << "const PageHashes kPages[] = {\n";
  for (std::size_t idx : page_layout->order) {
    cpp << "    {" << literal(pages[idx].path) << ", ";
    if (pages[idx].hashes.empty()) cpp << "{}";
    else cpp << "kPageInline" << idx;
    cpp << "},\n";
  }
  cpp << "};\n\n}  // namespace\n\n"
      << "halvora::desktop::assets::EmbeddedAssets halvora::desktop::assets::embedded_assets() {\n"
      << "  return {{0x" << std::hex << layout->key << "ULL, kAssetDisps, kAssets}, kScriptHashes, {0x"
      << page_layout->key << std::dec << "ULL, kPageDisps, kPages}};\n}\n";

  write_if_changed(bin_path, blob);
  write_if_changed(output_dir / (name + ".cpp"), cpp.str());
  if (!depfile.empty()) {
    std::string dep = depfile_escape((output_dir / (name + ".cpp")).string()) + ":";
    for (const auto& f : folders) dep += " \\\n  " + depfile_escape(f);
    for (const auto& a : assets) dep += " \\\n  " + depfile_escape(a.file.string());
    write_if_changed(depfile, dep + "\n");
  }
  std::printf("halvora-asset-table: %zu files, %zu bytes, %zu compressed, %zu scripts hashed\n", assets.size(),
              total_in, blob.size(), script_hashes.size());
  return 0;
}
