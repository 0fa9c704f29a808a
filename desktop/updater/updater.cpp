/*
 * Finds, checks and installs a newer version of the running program. check_for_update fetches the
 * manifest, has parse_manifest pick this platform's entry and newer_offer compare versions; an
 * empty optional means there is nothing to install, which differs from a failure.
 * download_verified then fetches the offered package and returns its bytes only after
 * verify_update has accepted them. install_package writes whatever bytes it is given and checks no
 * signature, so it must run last, on the result of download_verified.
 */
#include "desktop/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/json.hpp"
#include "core/net/http_client.hpp"
#include "desktop/updater/minisign.hpp"

namespace halvora::desktop::updater {

namespace {

constexpr std::chrono::seconds kManifestTimeout{30};
constexpr std::chrono::minutes kPackageTimeout{10};

using Json = nlohmann::ordered_json;

// A missing field and one of another type both come back empty, so callers test required fields
// with empty().
std::string text_field(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

Result<std::string> fetch(const std::string& url, std::size_t limit, std::chrono::milliseconds timeout) {
  net::HttpRequest req(net::Sender::Program);
  req.url = url;
  req.max_response_body = limit;
  auto r = net::http_request_blocking(std::move(req), timeout);
  if (!r) return fail("update server unreachable: " + r.error().message);
  if (r->status != 200) return fail("update server answered " + std::to_string(r->status) + " for " + url);
  return std::move(r->body);
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

std::string platform_key() {
  utsname u{};
  // A failed uname falls back to x86_64, and "arm64" is renamed so that both spellings look up
  // "linux-aarch64".
  std::string machine = uname(&u) == 0 ? u.machine : "x86_64";
  if (machine == "arm64") machine = "aarch64";
  return "linux-" + machine;
}

Result<std::optional<UpdateOffer>> parse_manifest(std::string_view text, const std::string& platform) {
  auto parsed = parse_json_bounded<Json>(text, {.max_bytes = kManifestLimit});
  if (!parsed || !parsed->is_object()) return fail("the update manifest is not a JSON object");
  const Json& j = *parsed;
  UpdateOffer offer;
  offer.version = text_field(j, "version");
  if (offer.version.empty()) return fail("the update manifest has no version");
  offer.notes = text_field(j, "notes");
  offer.pub_date = text_field(j, "pub_date");
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object()) return fail("the update manifest has no platforms");
  auto entry = platforms->find(platform);
  // No entry is a success without an offer, while an entry that is present but incomplete fails
  // below.
  if (entry == platforms->end()) return std::optional<UpdateOffer>{};
  if (!entry->is_object()) return fail("the update manifest's entry for " + platform + " is not an object");
  offer.url = text_field(*entry, "url");
  offer.signature = text_field(*entry, "signature");
  if (offer.url.empty() || offer.signature.empty()) {
    return fail("the update manifest's entry for " + platform + " lacks a url or a signature");
  }
  if (offer.url.rfind("https://", 0) != 0 && offer.url.rfind("http://", 0) != 0) {
    return fail("the update package URL is not http(s)");
  }
  return std::optional<UpdateOffer>{std::move(offer)};
}

Result<std::optional<UpdateOffer>> newer_offer(const UpdateOffer& offer, std::string_view current_version) {
  context::SemVer offered, current;
  if (!context::parse_semver(offer.version, offered)) return fail("the update manifest's version is not valid: " + offer.version);
  if (!context::parse_semver(current_version, current)) return fail("the running version is not valid");
  // Equal versions count as not newer: 5.6.0 offered to a running 5.6.0 gives no offer.
  if (context::compare_semver(offered, current) <= 0) return std::optional<UpdateOffer>{};
  return std::optional<UpdateOffer>{offer};
}

Status verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                      const std::vector<std::uint8_t>& package) {
  auto key = parse_public_key(pubkey_base64);
  if (!key) return fail("update refused: " + key.error());
  auto sig = parse_signature(signature_base64);
  if (!sig) return fail("update refused: " + sig.error());
  if (auto ok = verify_signature(*key, *sig, package); !ok) return fail("update refused: " + ok.error());
  return {};
}

// Walks the comment field by field, with `i` at the start and `end` just past the field. In
// "file:a version:5.6.0" the second field spans 7 to 20 and yields "5.6.0".
std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
    const auto field = comment.substr(i, end - i);
    if (field.starts_with(kField)) {
      if (found) return std::nullopt;  // two versions: which one was meant is not for us to guess
      found = std::string(field.substr(kField.size()));
    }
    i = end;
  }
  // A bare "version:" names nothing, so it is treated like a missing field.
  if (found && found->empty()) return std::nullopt;
  return found;
}

Status verify_update(std::string_view pubkey_base64, std::string_view signature_base64,
                     const std::vector<std::uint8_t>& package, std::string_view offered_version,
                     std::string_view current_version) {
  if (auto ok = verify_package(pubkey_base64, signature_base64, package); !ok) return ok;
  // verify_package returns only a status, so the signature is parsed again to get at its comment.
  // The order matters: the comment may be relied on only after its own signature has passed above.
  auto sig = parse_signature(signature_base64);
  if (!sig) return fail("update refused: " + sig.error());
  auto named = signed_version(sig->trusted_comment);
  if (!named) return fail("update refused: the signature's trusted comment names no version");
  context::SemVer signed_semver, offered, current;
  if (!context::parse_semver(*named, signed_semver))
    return fail("update refused: the signed version is not valid: " + *named);
  if (!context::parse_semver(offered_version, offered))
    return fail("update refused: the offered version is not valid: " + std::string(offered_version));
  if (!context::parse_semver(current_version, current)) return fail("update refused: the running version is not valid");
  // Compares parsed versions, not text. From here on signed and offered are equal, so one
  // comparison with the running version covers both.
  if (!(signed_semver == offered))
    return fail("update refused: the package is signed as version " + *named + ", not the offered " +
                std::string(offered_version));
  if (context::compare_semver(signed_semver, current) <= 0)
    return fail("update refused: version " + *named + " is not newer than the running " + std::string(current_version));
  return {};
}

Result<std::filesystem::path> current_program() {
  std::error_code ec;
  // Linux appends " (deleted)" to this link's text once the running file has been replaced, so the
  // path must be read before install_package renames over it.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the program file: " + ec.message());
  return p;
}

Status install_package(const std::vector<std::uint8_t>& package, const std::filesystem::path& program) {
  const auto folder = program.parent_path();
  // Folder access is needed as well because creating the temporary file and renaming it change the
  // folder, not just the program file.
  if (::access(program.c_str(), W_OK) != 0 || ::access(folder.c_str(), W_OK) != 0) {
    return fail("the program file " + program.string() +
                " is not writable by this user; nothing was installed (update it with the system's package "
                "manager or as its owner)");
  }
  // rename cannot cross file systems, so the temporary file sits beside the program:
  // "halvora-desktop" gets ".halvora-desktop.update".
  auto tmp = folder / ("." + program.filename().string() + ".update");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return fail("cannot write the update next to " + program.string() + ": " + errno_text(errno));
  std::size_t done = 0;
  while (done < package.size()) {
    ssize_t n = ::write(fd, package.data() + done, package.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept now because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("cannot write the update: " + errno_text(e));
    }
    // write may take fewer bytes than asked; the next round continues from `done`.
    done += static_cast<std::size_t>(n);
  }
  // The mode given to open is cut by the umask and ignored for a leftover file, so it is set
  // again. fsync before the rename keeps a crash from leaving the program's name on incomplete
  // data.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail("cannot finish the update file: " + errno_text(e));
  }
  ::close(fd);
  // The name switches to the new file in one step, while a running process keeps using the old
  // file's contents until it exits.
  if (::rename(tmp.c_str(), program.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail("cannot replace " + program.string() + ": " + errno_text(e));
  }
  // Makes the rename itself durable. Errors are ignored because the new program is already in
  // place.
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::optional<UpdateOffer>> check_for_update(const context::UpdaterConfig& config,
                                                    std::string_view current_version) {
  // Without a usable key no package could ever be accepted: say so before going online.
  if (auto key = parse_public_key(config.pubkey); !key) return fail("update check refused: " + key.error());
  if (config.endpoint.empty()) return fail("no update endpoint is configured");
  auto body = fetch(config.endpoint, kManifestLimit, kManifestTimeout);
  if (!body) return fail(body.error());
  auto offer = parse_manifest(*body, platform_key());
  if (!offer) return fail(offer.error());
  if (!offer->has_value()) return std::optional<UpdateOffer>{};
  return newer_offer(**offer, current_version);
}

Result<std::vector<std::uint8_t>> download_verified(const context::UpdaterConfig& config, const UpdateOffer& offer,
                                                    std::string_view current_version) {
  auto body = fetch(offer.url, kPackageLimit, kPackageTimeout);
  if (!body) return fail(body.error());
  std::vector<std::uint8_t> package(body->begin(), body->end());
  // The offer's own version goes in, so a package signed as another version is refused even when
  // its signature is valid.
  if (auto ok = verify_update(config.pubkey, offer.signature, package, offer.version, current_version); !ok)
    return fail(ok.error());
  return package;
}

nlohmann::ordered_json offer_json(const UpdateOffer& offer, std::string_view current_version) {
  Json j;
  j["available"] = true;
  j["currentVersion"] = current_version;
  j["version"] = offer.version;
  // Empty text becomes null for the page. The url and signature are not passed on.
  j["date"] = offer.pub_date.empty() ? Json(nullptr) : Json(offer.pub_date);
  j["body"] = offer.notes.empty() ? Json(nullptr) : Json(offer.notes);
  return j;
}

}  // namespace halvora::desktop::updater
