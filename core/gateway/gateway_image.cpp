/*
 * Downloads an operating system image over HTTP into a cache folder and accepts it only when byte
 * count and SHA-256 match a record. That record is one per process, built on first use or replaced
 * from a JSON file, and a mutex guards the pointer to it. During a download the head handler opens
 * the ".part" file, then the chunk handler counts, hashes and writes each block. Flushing,
 * comparing, renaming and syncing the folder follow in that order, so the cached name appears only
 * after the checks pass.
 */
#include "core/gateway/gateway_image.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "core/net/http_download.hpp"
#include "proto/device/identity.hpp"

#ifndef HALVORA_GATEWAY_IMAGE_URL
#define HALVORA_GATEWAY_IMAGE_URL ""
#endif
#ifndef HALVORA_GATEWAY_IMAGE_SHA256
#define HALVORA_GATEWAY_IMAGE_SHA256 ""
#endif

namespace halvora::core::gateway {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "halvora_desktop_lib::gateway_image";
// The bracket left open here is closed where the transport's error text is appended.
constexpr const char* kDownloadFailed = "Cannot download the gateway image. Check the internet connection, then try again. (";
constexpr const char* kSaveFailed = "Cannot save the gateway image: ";
constexpr std::uint64_t kWritebackBytes = std::uint64_t{16} << 20;

std::mutex g_record_mutex;
std::unique_ptr<PinnedGatewayImage> g_record;
std::atomic<double> g_time_scale{1.0};

PinnedGatewayImage built_in() {
  PinnedGatewayImage p;
  p.version = "5.3.11";
  p.file_name = "halvora-gateway-os-5.3.11-raspberrypi4.wic.gz";
  p.url = HALVORA_GATEWAY_IMAGE_URL;
  p.sha256 = HALVORA_GATEWAY_IMAGE_SHA256;
  // Compared for equality with both the cached file and the download, so it must change together
  // with the digest.
  p.size_bytes = 145'856'798;
  return p;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finalises the context, so it can be called once per object and no update may follow it.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return core::to_lower_hex(md, md + n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The result is cut to whole milliseconds: 500 ms at a factor of 0.5 becomes 250 ms.
std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(d.count()) * gateway_time_scale()));
}

}  // namespace

const PinnedGatewayImage& pinned_gateway_image() {
  std::lock_guard lk(g_record_mutex);
  if (!g_record) g_record = std::make_unique<PinnedGatewayImage>(built_in());
  return *g_record;
}

Status use_gateway_image_record_file(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return fail("cannot read the gateway image record " + file.string());
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("the gateway image record is not a JSON object");
  // Starts from the built-in values rather than the current record, so a second file does not
  // build on the first.
  PinnedGatewayImage p = built_in();
  // A member of the wrong type makes get throw. The global record is assigned only after this
  // block, so a malformed file leaves it as it was.
  try {
    if (j.contains("version")) p.version = j["version"].get<std::string>();
    if (j.contains("fileName")) p.file_name = j["fileName"].get<std::string>();
    if (j.contains("url")) p.url = j["url"].get<std::string>();
    if (j.contains("sha256")) p.sha256 = j["sha256"].get<std::string>();
    if (j.contains("sizeBytes")) p.size_bytes = j["sizeBytes"].get<std::uint64_t>();
  } catch (const std::exception& e) {
    return fail(std::string("the gateway image record is malformed: ") + e.what());
  }
  std::lock_guard lk(g_record_mutex);
  g_record = std::make_unique<PinnedGatewayImage>(std::move(p));
  return {};
}

void set_gateway_time_scale_for_tests(double factor) { g_time_scale = factor; }
double gateway_time_scale() { return g_time_scale.load(); }

Result<std::string> file_sha256(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> buf(new char[kCacheCheckBlockBytes]);
  Sha256 h;
  for (;;) {
    const auto n = ::read(fd, buf.get(), kCacheCheckBlockBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail(std::string(std::strerror(e)));
    }
    if (n == 0) break;
    h.update(buf.get(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return h.hex();
}

bool cached_copy_valid(const fs::path& file, const PinnedGatewayImage& image) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) || ec) return false;
  // The cheap size comparison comes first, so a truncated copy is refused without hashing it.
  const auto size = fs::file_size(file, ec);
  if (ec || size != image.size_bytes) return false;
  auto digest = file_sha256(file);
  // An unreadable file counts as invalid. The comparison is case-sensitive and the computed digest
  // is lower case, so the record's digest must be too.
  return digest && *digest == image.sha256;
}

void clear_image_folder(const fs::path& folder, const PinnedGatewayImage& image) {
  std::error_code ec;
  fs::remove(folder / image.file_name, ec);
  // Names are collected before anything is deleted, because changing a folder while iterating over
  // it leaves unspecified what the iterator still sees.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != image.file_name) doomed.push_back(it->path());
  for (const auto& p : doomed) fs::remove_all(p, ec);
}

std::optional<std::string> download_unavailable_reason(const PinnedGatewayImage& image) {
  if (image.url.empty() || image.sha256.size() != 64)
    return std::string("This build has no download address for the gateway image. Use an image file of your own.");
  return std::nullopt;
}

Status download_gateway_image(const fs::path& folder, const PinnedGatewayImage& image,
                              const ImageProgressFn& progress) {
  const fs::path file = folder / image.file_name;
  const fs::path part = folder / (image.file_name + ".part");
  int fd = -1;
  std::uint64_t total = 0;
  std::uint64_t reported = 0;
  std::uint64_t flushed = 0;
  const std::uint64_t step = image.size_bytes / 100;
  std::optional<std::string> stop;  // why a chunk handler ended the download
  Sha256 hash;

  // The common failure exit: it closes the descriptor if one is open, removes the partial file,
  // logs and returns the error. It also works before anything has been opened, since fd starts at
  // -1.
  auto finish = [&](std::string text) -> Status {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::error_code ec;
    fs::remove(part, ec);
    log::target(kLogTarget)->warn(log::with_fields("gateway image download failed", {{"error", text}, {"url", net::address_for_words(image.url)}}));
    return fail(std::move(text));
  };

  if (auto unavailable = download_unavailable_reason(image)) return finish(std::move(*unavailable));

  net::DownloadOptions options(net::Sender::Program);
  options.connect_timeout = scaled(net::kDownloadConnectTimeout);
  options.stall_timeout = scaled(net::kDownloadStallTimeout);
  options.stall_timeout_named = net::kDownloadStallTimeout;
  // A status outside 200 to 299 leaves `stop` unset and so ends up under the general download
  // message, while a failed open sets it and keeps its own text.
  auto on_head = [&](const net::DownloadHead& head) -> Status {
    if (head.status < 200 || head.status > 299)
      return fail("HTTP status " + std::to_string(head.status) + (head.reason.empty() ? "" : " " + head.reason));
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      stop = kSaveFailed + std::string(std::strerror(errno));
      return fail(*stop);
    }
    return {};
  };
  auto on_chunk = [&](std::span<const char> chunk) -> Status {
    total += chunk.size();
    // Tested before writing, so the partial file cannot outgrow the pinned size. With 100 bytes
    // expected and 90 received, a chunk of 20 makes 110 and ends the download.
    if (total > image.size_bytes) {
      stop = "The downloaded gateway image is larger than expected. Try again.";
      return fail(*stop);
    }
    hash.update(chunk.data(), chunk.size());
    std::size_t done = 0;
    // write may take only part of the chunk, so the loop continues from `done` until the rest is
    // stored.
    while (done < chunk.size()) {
      const auto w = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        stop = kSaveFailed + std::string(w < 0 ? std::strerror(errno) : "nothing was written");
        return fail(*stop);
      }
      done += static_cast<std::size_t>(w);
    }
    // Start writing back what has arrived, so that the final flush has little left to wait for.
    if (total - flushed >= kWritebackBytes) {
      ::sync_file_range(fd, static_cast<off_t>(flushed), static_cast<off_t>(total - flushed), SYNC_FILE_RANGE_WRITE);
      // The next range starts here. If 17 MiB had arrived at the first pass, the second waits
      // until at least 33 MiB.
      flushed = total;
    }
    // With the built-in size a step is 1,458,567 bytes, which gives at most 100 reports. An image
    // under 100 bytes has a step of 0 and gets none.
    if (progress && total - reported >= step && step > 0) {
      progress("downloading", total, image.size_bytes);
      reported = total;
    }
    return {};
  };
  auto got = net::download_blocking(image.url, on_head, on_chunk, options);
  if (!got) {
    // A reason recorded by a handler is more exact than the transport's error, so it wins.
    if (stop) return finish(*stop);
    return finish(kDownloadFailed + got.error().message + ")");
  }
  // The data must be on disk before the rename, or a crash could leave the cached name on
  // incomplete contents. Delayed write errors also surface here.
  if (::fsync(fd) != 0) return finish(kSaveFailed + std::string(std::strerror(errno)));
  if (total != image.size_bytes || hash.hex() != image.sha256)
    return finish("The downloaded gateway image is damaged. Try again.");
  ::close(fd);
  // Marks the descriptor as closed, so that a failed rename does not make `finish` close the same
  // number twice.
  fd = -1;
  if (progress) progress("verifying", image.size_bytes, image.size_bytes);
  std::error_code ec;
  // Both names are in one folder, so the rename replaces an older copy in a single step.
  fs::rename(part, file, ec);
  if (ec) return finish(kSaveFailed + ec.message());
  // The rename is durable once the folder is synced.
  if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  log::target(kLogTarget)->info(log::with_fields("gateway image downloaded", {{"version", image.version}, {"path", file.string()}}));
  return {};
}

}  // namespace halvora::core::gateway
