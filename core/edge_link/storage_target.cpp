// The trusted-target store and the storage-target checks.
#include "core/edge_link/storage_target.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/edge_link/endpoint.hpp"
#include "core/edge_link/session_destination.hpp"
#include "core/edge_link/state_file.hpp"
#include "core/edge_link/unicode_space.hpp"
#include "core/edge_link/url.hpp"
#include "platform/paths/data_dir.hpp"

namespace halvora::core::edge_link {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Keeps the approved Edge targets in a JSON file and checks a storage target before the person is
// asked to allow it. Reads and changes both start at load_trusted, which takes the list from the
// current file, or from the legacy one when no current file exists. A change takes the lock on the
// current path, loads, edits the list and hands it to write_confirmed with the flags of that load.
// The target checks and the consent words write no file here.
constexpr const char* kLabel = "trusted Edge targets";

// A text whose top level is an array, string or number is refused too, so callers can look up keys
// without a type check.
std::optional<Json> parse_object(const std::string& text, std::size_t max_bytes) {
  auto j = parse_json_bounded<Json>(text, JsonLimits{max_bytes});
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(j).value();
}

// "version" as an unsigned 8-bit number; nothing when it is not one.
std::optional<unsigned> version_of(const Json& j) {
  auto it = j.find("version");
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  const auto v = it->get<std::int64_t>();
  // An unsigned number beyond the int64 range arrives here as a negative one, so this drops it as
  // well: 18446744073709551615 becomes -1.
  if (v < 0 || v > 255) return std::nullopt;
  return static_cast<unsigned>(v);
}

// The targets of a version-1 file; nothing for anything else (a newer version included).
std::optional<std::vector<TrustedTarget>> parse_trusted_set(const std::string& text) {
  auto j = parse_object(text, kTrustedTargetsMaxBytes);
  if (!j) return std::nullopt;
  auto version = version_of(*j);
  auto targets = j->find("targets");
  if (!version || *version != 1 || targets == j->end() || !targets->is_array()) return std::nullopt;
  std::vector<TrustedTarget> out;
  for (const auto& t : *targets) {
    if (!t.is_object()) return std::nullopt;
    auto url = t.find("supabaseUrl");
    auto key = t.find("supabaseAnonKey");
    // One bad entry rejects the whole list. The file then counts as unusable and is later moved
    // aside whole, rather than overwritten with only the entries that parsed.
    if (url == t.end() || key == t.end() || !url->is_string() || !key->is_string()) return std::nullopt;
    out.push_back({url->get<std::string>(), key->get<std::string>()});
  }
  return out;
}

// The older format is one object with snake_case keys at its top level, not an array of camelCase
// entries.
std::optional<TrustedTarget> parse_legacy(const std::string& text) {
  auto j = parse_object(text, kLegacyTrustedTargetMaxBytes);
  if (!j) return std::nullopt;
  auto version = version_of(*j);
  auto url = j->find("supabase_url");
  auto key = j->find("supabase_anon_key");
  if (!version || *version != 1 || url == j->end() || key == j->end() || !url->is_string() || !key->is_string())
    return std::nullopt;
  return TrustedTarget{url->get<std::string>(), key->get<std::string>()};
}

// What the two files hold. Reading changes nothing on disk: a file that cannot be used counts as no
// approvals and stays where it is until a confirmed change moves it aside.
struct TrustedFiles {
  std::vector<TrustedTarget> targets;
  bool current_unusable = false;  // the current file is there but holds no usable list
  bool from_legacy = false;       // no current file; `targets` is the legacy file's approval
  bool legacy_unusable = false;   // no current file; the legacy file is there but unusable
};

TrustedFiles load_trusted(const TrustedTargetPaths& paths) {
  TrustedFiles out;
  auto current = read_state_file(paths.current, kTrustedTargetsMaxBytes);
  // Anything but a missing current file settles the result here. An unusable one yields no
  // approvals and does not fall back to the legacy file, which could bring back an approval since
  // dropped.
  if (current.kind != StateFileBytes::Kind::Missing) {
    std::optional<std::vector<TrustedTarget>> set;
    if (current.kind == StateFileBytes::Kind::Read) set = parse_trusted_set(current.bytes);
    if (set) out.targets = std::move(*set);
    else out.current_unusable = true;
    return out;
  }
  auto legacy = read_state_file(paths.legacy, kLegacyTrustedTargetMaxBytes);
  if (legacy.kind == StateFileBytes::Kind::Missing) return out;
  std::optional<TrustedTarget> target;
  if (legacy.kind == StateFileBytes::Kind::Read) target = parse_legacy(legacy.bytes);
  if (target) {
    out.targets.push_back(std::move(*target));
    out.from_legacy = true;
  } else {
    out.legacy_unusable = true;
  }
  return out;
}

void log_set_aside(const fs::path& aside) {
  log::target("halvora_desktop_lib::edge_link")
      ->warn(log::with_fields("moved an unreadable trusted Edge targets file aside", {{"path", aside.string()}}));
}

// Writes a confirmed change: a file in the way that could not be read is moved aside first, and the
// legacy file goes only once its approval is in the current file.
Status write_confirmed(const TrustedTargetPaths& paths, const TrustedFiles& files,
                       const std::vector<TrustedTarget>& targets) {
  // This comes before the write, and a failed move ends the change, so the unreadable content is
  // not replaced by the new list.
  if (files.current_unusable) {
    auto aside = move_state_file_aside(paths.current);
    if (!aside) return fail("Cannot set aside the unreadable trusted Edge targets: " + aside.error());
    log_set_aside(*aside);
  }
  // Returning here leaves the legacy file in place, so a failed write does not cost its approval.
  if (auto written = write_trusted_targets(paths.current, targets); !written) return written;
  if (files.from_legacy) {
    // The error is dropped on purpose: a legacy file that stays behind is not read while a current
    // file exists.
    std::error_code ec;
    fs::remove(paths.legacy, ec);  // its one approval now lives in the current file
  } else if (files.legacy_unusable) {
    if (auto aside = move_state_file_aside(paths.legacy)) log_set_aside(*aside);
  }
  return {};
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Empty text fails, and so do capitals, dots, underscores and any byte outside ASCII.
bool lower_digit_dash(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

bool same_http_origin(std::string_view first, std::string_view second) {
  auto a = Url::parse(first);
  auto b = Url::parse(second);
  if (!a || !b) return false;
  // Only the first scheme is tested against http and https, because the next line requires the
  // second to equal it. Paths are not compared.
  if (a->scheme() != "http" && a->scheme() != "https") return false;
  if (a->scheme() != b->scheme() || a->host() != b->host()) return false;
  return a->port_or_default() == b->port_or_default();
}

Result<TrustedTargetPaths> trusted_targets_paths() {
  auto dir = platform::desktop_data_dir();
  if (!dir) return fail(dir.error());
  return TrustedTargetPaths{*dir / kTrustedTargetsFileName, *dir / kLegacyTrustedTargetFileName};
}

Result<std::vector<TrustedTarget>> read_trusted_targets(const TrustedTargetPaths& paths) {
  auto lock = lock_state_file(paths.current);
  // The flags of the load are dropped, so an unusable file looks like an empty list to the caller,
  // not like an error.
  return load_trusted(paths).targets;
}

// Takes no lock itself: remember_trusted_target and forget_trusted_targets_of already hold it when
// they get here through write_confirmed.
Status write_trusted_targets(const fs::path& current, const std::vector<TrustedTarget>& targets) {
  std::string bytes;
  try {
    Json doc;
    doc["version"] = 1;
    doc["targets"] = Json::array();
    for (const auto& t : targets) {
      Json e;
      e["supabaseUrl"] = t.supabase_url;
      e["supabaseAnonKey"] = t.supabase_anon_key;
      doc["targets"].push_back(std::move(e));
    }
    // dump throws on a string that is not valid UTF-8; the catch turns that into a failed Status
    // before anything is written.
    bytes = doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail("Cannot encode the trusted Edge targets: " + json_exception_words(e));
  }
  // This is the limit load_trusted reads with, so a list too large to be read back never replaces
  // the current file.
  if (bytes.size() > kTrustedTargetsMaxBytes) return fail("Trusted Edge targets exceed the local safety limit");
  const auto ec = create_private_directories(current.parent_path());
  if (ec) return fail("Cannot create the desktop data directory: " + ec.message());
  return save_json_atomically(current, bytes, kLabel);
}

bool is_trusted_target(const TrustedTargetPaths& paths, std::string_view supabase_url, std::string_view anon_key) {
  auto targets = read_trusted_targets(paths);
  if (!targets) return false;
  for (const auto& t : *targets)
    if (t.supabase_url == supabase_url && t.supabase_anon_key == anon_key) return true;
  return false;
}

Status remember_trusted_target(const TrustedTargetPaths& paths, const TrustedTarget& target) {
  // One writer at a time: two approvals at once must not drop one of them.
  auto lock = lock_state_file(paths.current);
  auto files = load_trusted(paths);
  std::vector<TrustedTarget> next;
  for (const auto& t : files.targets)
    if (t.supabase_url != target.supabase_url) next.push_back(t);
  // The old entry of this URL was left out above, so approving it again replaces its key and makes
  // it the newest.
  next.push_back(target);
  // The oldest entries are at the front: with 65 entries the erased range ends at 65 - 64 = 1, so
  // just the first goes.
  if (next.size() > kMaxTrustedTargets) next.erase(next.begin(), next.end() - kMaxTrustedTargets);
  return write_confirmed(paths, files, next);
}

Status forget_trusted_targets_of(const TrustedTargetPaths& paths, std::string_view origin) {
  auto lock = lock_state_file(paths.current);
  auto files = load_trusted(paths);
  std::vector<TrustedTarget> kept;
  for (const auto& t : files.targets)
    if (t.supabase_url != origin) kept.push_back(t);
  // Nothing matched, so nothing is written: an unusable file stays where it is and a legacy
  // approval is not taken over yet.
  if (kept.size() == files.targets.size()) return {};
  // The list may be empty now. It is still written, and that empty current file is what keeps a
  // legacy approval from being read again.
  return write_confirmed(paths, files, kept);
}

Result<EdgeTargetTexts> check_edge_storage_target(std::string_view timescale_api_url, std::string_view supabase_url,
                                                  std::string_view anon_key) {
  auto timescale = validate_edge_endpoint(timescale_api_url);
  if (!timescale) return fail(timescale.error());
  auto supabase = validate_edge_endpoint(supabase_url);
  if (!supabase) return fail(supabase.error());
  if (!same_http_origin(timescale->href(), supabase->href()))
    return fail("Timescale proxy must share the authenticated Supabase origin");
  // Checking one host is enough, since the origin check above has already required both URLs to
  // share it.
  if (!is_allowed_edge_host(*supabase)) return fail(disallowed_edge_host_text());
  EdgeTargetTexts texts{without_trailing_slashes(timescale->href()), without_trailing_slashes(supabase->href())};
  // The key is only checked, not returned; any failure gives the same fixed text.
  if (!validate_anon_key(anon_key)) return fail(std::string(kAnonKeyError));
  return texts;
}

Result<CloudTarget> check_cloud_storage_target(std::string_view project_id, const std::optional<std::string>& region) {
  CloudTarget out;
  out.project_id = std::string(trim_unicode_space(project_id));
  if (region) {
    std::string r(trim_unicode_space(*region));
    // A region of white space alone counts as no region, which is accepted below.
    if (!r.empty()) out.region = std::move(r);
  }
  const bool known = out.project_id == kCloudProductionProject || out.project_id == kCloudStagingProject;
  // " halvora-prod " with " us-central1 " passes and comes back trimmed; "halvora-prod" with
  // "europe-west1" fails.
  const bool ok = lower_digit_dash(out.project_id) && known &&
                  (!out.region || (lower_digit_dash(*out.region) && *out.region == kCloudRegion));
  if (!ok) return fail("unsupported Firebase project or region");
  return out;
}

std::string storage_consent_message(std::string_view supabase_url, bool session_is_its_own) {
  // The Edge is called as on every screen, with the address that the person allows. The session goes
  // along only when this Edge issued it: a session of another server is sent to no other.
  auto url = Url::parse(supabase_url);
  const std::string origin = url ? origin_string(*url) : std::string(supabase_url);
  // A URL that does not parse has no origin to look a name up by, so it is shown as given after
  // "Edge ".
  const std::string place = url ? edge_name_and_origin(origin, supabase_url) : "Edge " + origin;
  if (session_is_its_own)
    return "Allow this desktop app to send your signed-in Edge session and Bluetooth sensor data to " + place + "?";
  return "Allow this desktop app to send Bluetooth sensor data to " + place + "? Syncing needs a sign-in to " +
         (url ? edge_name(origin) : place) + ".";
}

}  // namespace halvora::core::edge_link
