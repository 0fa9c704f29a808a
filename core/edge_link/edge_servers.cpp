// edge-servers.json and the pin commands of the saved-server list.
#include "core/edge_link/edge_servers.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/edge_link/changed_certificates.hpp"
#include "core/edge_link/edge_clients.hpp"
#include "core/edge_link/endpoint.hpp"
#include "core/edge_link/pin_store.hpp"
#include "core/edge_link/state_file.hpp"
#include "core/edge_link/storage_target.hpp"
#include "core/edge_link/unicode_space.hpp"
#include "core/net/session_guard.hpp"
#include "platform/paths/data_dir.hpp"

namespace halvora::core::edge_link {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using OJson = nlohmann::ordered_json;

constexpr const char* kLabel = "Edge Server list";

// These words go into error texts only. Signed and unsigned numbers both reach the default, since
// the JSON library keeps them as two separate types.
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

// An explicit null counts as a wrong type and not as a missing field: {"id": null} gives "invalid
// type: null for `id` in EdgeServerRecord, expected a string".
Result<std::string> required_string(const Json& obj, const char* key, const char* type) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(std::string("missing field `") + key + "` in " + type);
  if (!it->is_string())
    return fail("invalid type: " + type_name(*it) + " for `" + key + "` in " + type + ", expected a string");
  return it->get<std::string>();
}

// An absent key and a null both give an empty optional. An empty string stays a value, so
// validate_edge_servers_doc can still refuse it, as it does for the username.
Result<std::optional<std::string>> optional_string(const Json& obj, const char* key, const char* type) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return fail("invalid type: " + type_name(*it) + " for `" + key + "` in " + type + ", expected a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

// Accepts 1 to 64 ASCII letters, digits, "_" or "-". The ranges are spelled out, so the answer
// does not depend on the locale.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", the bytes C3 A9,
// counts as one. It relies on well-formed input and does not check for it.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

Result<fs::path> edge_servers_path() {
  auto dir = platform::desktop_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / kEdgeServersFileName;
}

// Checks shape only and stops at the first mismatch; lengths, duplicates and the active id are
// left to validate_edge_servers_doc. Unknown keys are ignored. A fingerprint is accepted here,
// although validation drops it later.
Result<EdgeServersDoc> edge_servers_doc_from_json(const Json& value) {
  if (!value.is_object()) return fail("invalid type: " + type_name(value) + ", expected struct EdgeServersDoc");
  EdgeServersDoc doc;
  auto version = value.find("version");
  if (version == value.end()) return fail("missing field `version` in EdgeServersDoc");
  // 1.0 is refused because it is stored as a float. An unsigned number too large for int64 turns
  // negative in the conversion and fails the first bound, so the cast below only sees 0 to 255.
  if (!version->is_number_integer() || version->get<std::int64_t>() < 0 || version->get<std::int64_t>() > 255)
    return fail("invalid value: " + quote_value(version->dump(), kBareValue) + " for `version` in EdgeServersDoc, expected u8");
  doc.version = static_cast<unsigned>(version->get<std::int64_t>());
  auto active = optional_string(value, "activeId", "EdgeServersDoc");
  if (!active) return fail(active.error());
  doc.active_id = std::move(active).value();
  auto servers = value.find("servers");
  if (servers == value.end()) return fail("missing field `servers` in EdgeServersDoc");
  if (!servers->is_array())
    return fail("invalid type: " + type_name(*servers) + " for `servers` in EdgeServersDoc, expected a sequence");
  for (const auto& r : *servers) {
    if (!r.is_object()) return fail("invalid type: " + type_name(r) + ", expected struct EdgeServerRecord");
    EdgeServerRecord rec;
    auto id = required_string(r, "id", "EdgeServerRecord");
    if (!id) return fail(id.error());
    auto name = required_string(r, "name", "EdgeServerRecord");
    if (!name) return fail(name.error());
    auto origin = required_string(r, "origin", "EdgeServerRecord");
    if (!origin) return fail(origin.error());
    auto fingerprint = optional_string(r, "fingerprint", "EdgeServerRecord");
    if (!fingerprint) return fail(fingerprint.error());
    auto username = optional_string(r, "username", "EdgeServerRecord");
    if (!username) return fail(username.error());
    auto last_used = optional_string(r, "lastUsedAt", "EdgeServerRecord");
    if (!last_used) return fail(last_used.error());
    rec.id = std::move(id).value();
    rec.name = std::move(name).value();
    rec.origin = std::move(origin).value();
    rec.fingerprint = std::move(fingerprint).value();
    rec.username = std::move(username).value();
    rec.last_used_at = std::move(last_used).value();
    doc.servers.push_back(std::move(rec));
  }
  return doc;
}

Result<std::string> validate_edge_server_origin(std::string_view origin) {
  auto url = validate_edge_endpoint(origin);
  if (!url) return fail(url.error());
  // Writing the parsed URL back and comparing it with the input leaves one accepted spelling per
  // origin. The pin lookups and the duplicate check compare origins as plain text, so a second
  // spelling would miss its pin and could be saved twice.
  if (origin_string(*url) != origin)
    return fail("Edge address must be an origin such as https://" + std::string(kEdgeLocalHostName) + ":8443");
  return std::string(origin);
}

Result<EdgeServersDoc> validate_edge_servers_doc(EdgeServersDoc doc) {
  if (doc.version != 1) return fail("Unsupported Edge Server list version");
  if (doc.servers.size() > kMaxEdgeServers)
    return fail("Save at most " + std::to_string(kMaxEdgeServers) + " Edge Servers");
  std::set<std::string> ids;
  std::set<std::string> origins;
  for (auto& r : doc.servers) {
    // The insert reports false for an id already seen, so one condition covers both a malformed
    // and a repeated id. Ids that differ only in case are distinct.
    if (!valid_id(r.id) || !ids.insert(r.id).second) return fail("Edge Server id is not valid");
    // Trimming comes before counting, so a name of nothing but spaces counts 0 and is refused. The
    // limit is in characters, not bytes: 80 two-byte letters take 160 bytes and pass.
    r.name = std::string(trim_unicode_space(r.name));
    const auto chars = scalar_count(r.name);
    if (chars < 1 || chars > 80) return fail("Edge Server name must have 1 to 80 characters");
    auto origin = validate_edge_server_origin(r.origin);
    if (!origin) return fail(origin.error());
    if (!origins.insert(r.origin).second) return fail("This Edge Server is already saved");
    // These two limits are in bytes. An absent username is fine but an empty one is not; the
    // last-used text may be empty and is not parsed as a time.
    if (r.username && (r.username->empty() || r.username->size() > 320)) return fail("Edge username is not valid");
    if (r.last_used_at && r.last_used_at->size() > 40) return fail("Edge last-used time is not valid");
    // The pin store is the only source of fingerprints, so one that came with the document must
    // not survive here.
    r.fingerprint.reset();
  }
  // This has to follow the loop, which fills the set of ids. An empty list passes only without an
  // active id.
  if (doc.active_id && !ids.count(*doc.active_id)) return fail("The active Edge Server is not in the list");
  return doc;
}

namespace {

// Absent optional values are left out instead of written as null; optional_string reads both the
// same way. The ordered JSON type keeps the keys in the order of these assignments.
OJson record_json(const EdgeServerRecord& r, bool with_fingerprint) {
  OJson o;
  o["id"] = r.id;
  o["name"] = r.name;
  o["origin"] = r.origin;
  if (with_fingerprint && r.fingerprint) o["fingerprint"] = *r.fingerprint;
  if (r.username) o["username"] = *r.username;
  if (r.last_used_at) o["lastUsedAt"] = *r.last_used_at;
  return o;
}

OJson doc_json(const EdgeServersDoc& doc, bool with_fingerprint) {
  OJson o;
  o["version"] = doc.version;
  o["activeId"] = doc.active_id ? OJson(*doc.active_id) : OJson(nullptr);
  // Without this an empty list would be written as null, which edge_servers_doc_from_json refuses
  // because it expects a sequence.
  o["servers"] = OJson::array();
  for (const auto& r : doc.servers) o["servers"].push_back(record_json(r, with_fingerprint));
  return o;
}

}  // namespace

// The dump throws on text that is not valid UTF-8, so a caller must be ready to catch, as
// write_edge_servers does.
std::string encode_edge_servers_file(const EdgeServersDoc& doc) { return doc_json(doc, false).dump(2); }

OJson edge_servers_answer(const EdgeServersDoc& doc) { return doc_json(doc, true); }

// A missing file leaves the result at its default kind; every later failure becomes Unusable with
// its reason. This takes no lock itself, so write_edge_servers can call it while holding the one
// for the file.
EdgeServersFile load_edge_servers_file(const fs::path& path) {
  EdgeServersFile out;
  auto unusable = [&out](std::string problem) {
    out.kind = EdgeServersFile::Kind::Unusable;
    out.problem = std::move(problem);
    return out;
  };
  auto file = read_state_file(path, kEdgeServersMaxBytes);
  if (file.kind == StateFileBytes::Kind::Missing) return out;
  if (file.kind == StateFileBytes::Kind::Unreadable) return unusable(std::move(file.problem));
  JsonLimits limits{kEdgeServersMaxBytes};
  limits.refuse_duplicate_keys = true;
  auto json = parse_json_bounded<Json>(file.bytes, limits);
  if (!json) return unusable(json.error().text);
  auto doc = edge_servers_doc_from_json(*json);
  if (!doc) return unusable("does not hold an Edge Server list (" + doc.error() + ")");
  // Tested before the rules so that a newer list gets its own words. Version 0 passes on and fails
  // there as unsupported, while a newer list of a different shape has already failed above.
  if (doc->version > 1)
    return unusable("was written by a newer version of Halvora (list version " + std::to_string(doc->version) + ")");
  auto valid = validate_edge_servers_doc(std::move(doc).value());
  if (!valid) return unusable("breaks a rule of the list (" + valid.error() + ")");
  out.kind = EdgeServersFile::Kind::Usable;
  out.doc = std::move(valid).value();
  return out;
}

std::string unusable_edge_servers_text(const fs::path& path, std::string_view problem) {
  return "Cannot read the saved Edge Server list " + path.string() + ": the file " + std::string(problem) + ".";
}

Result<std::optional<EdgeServersDoc>> read_edge_servers() {
  auto path = edge_servers_path();
  if (!path) return fail(path.error());
  auto pins_path = edge_pins_path();
  if (!pins_path) return fail(pins_path.error());
  auto file = load_edge_servers_file(*path);
  if (file.kind == EdgeServersFile::Kind::Missing) return std::optional<EdgeServersDoc>{};
  if (file.kind == EdgeServersFile::Kind::Unusable) return fail(unusable_edge_servers_text(*path, file.problem));
  // Pins are matched by exact origin text. A server without a pin keeps an empty fingerprint and
  // stays in the list.
  const auto pins = read_edge_pins(*pins_path);
  for (auto& r : file.doc.servers) {
    auto it = pins.find(r.origin);
    if (it != pins.end()) r.fingerprint = it->second;
  }
  return std::optional<EdgeServersDoc>(std::move(file.doc));
}

// Validation, encoding and the size check all come before the lock and the first change on disk,
// so a refused document leaves the existing file as it was.
Result<std::optional<fs::path>> write_edge_servers(EdgeServersDoc doc) {
  auto path = edge_servers_path();
  if (!path) return fail(path.error());
  auto valid = validate_edge_servers_doc(std::move(doc));
  if (!valid) return fail(valid.error());
  std::string bytes;
  try {
    bytes = encode_edge_servers_file(*valid);
  } catch (const nlohmann::json::exception& e) {
    return fail("Cannot encode the Edge Server list: " + json_exception_words(e));
  }
  // The same bound applies when loading, so a larger file would be unusable at the next read. With
  // 32 servers it leaves 8192 bytes for each on average.
  if (bytes.size() > kEdgeServersMaxBytes) return fail("The Edge Server list is too large");
  // Held to the end of the function, so that inspecting the old file, moving it and saving the new
  // one form one step for all who take this lock.
  auto lock = lock_state_file(*path);
  std::optional<fs::path> aside;
  if (auto old = load_edge_servers_file(*path); old.kind == EdgeServersFile::Kind::Unusable) {
    auto moved = move_state_file_aside(*path);
    if (!moved) return fail("Cannot set aside the unreadable Edge Server list: " + moved.error());
    aside = *moved;
    log::target("halvora_desktop_lib::edge_link")
        ->warn(log::with_fields("moved an unreadable Edge Server list aside",
                                {{"path", aside->string()}, {"reason", old.problem}}));
  }
  if (auto saved = save_json_atomically(*path, bytes, kLabel); !saved) {
    // The old file has already moved by now and an error result has no room for its new path, so
    // the text has to carry it.
    if (aside) return fail(saved.error() + " (the unreadable list was kept as " + aside->string() + ")");
    return fail(saved.error());
  }
  return aside;
}

// A failed path lookup gives an empty list too, the same answer as when nothing is pinned.
std::vector<std::string> pinned_origins() {
  std::vector<std::string> out;
  auto path = edge_pins_path();
  if (!path) return out;
  for (const auto& [origin, fp] : read_edge_pins(*path)) out.push_back(origin);
  std::sort(out.begin(), out.end());  // std::string compares byte-wise
  return out;
}

// The pin goes first and the trusted targets last. If the last step fails the pin is already gone,
// but a repeated call still gets there, because finding no pin is not an error.
Status forget_edge_certificate(std::string_view origin_text) {
  auto origin = validate_edge_server_origin(origin_text);
  if (!origin) return fail(origin.error());
  auto pins_path = edge_pins_path();
  if (!pins_path) return fail(pins_path.error());
  bool removed = false;
  {
    // Covers reading, erasing and saving, so a pin written by another holder of this lock in
    // between is not lost. The inner scope releases it before the remaining steps.
    auto lock = lock_state_file(*pins_path);
    auto pins = read_edge_pins(*pins_path);
    removed = pins.erase(*origin) > 0;
    // Without a pin for this origin the file is not rewritten. A failed save returns here, before
    // the cached client, the change mark and the trusted targets are touched.
    if (removed) {
      auto encoded = encode_edge_pins(pins);
      if (!encoded) return fail("Cannot encode the Edge certificate pins: " + encoded.error());
      if (auto saved = save_json_atomically(*pins_path, *encoded, kPinStoreLabel); !saved) return saved;
    }
  }
  if (removed) evict_edge_client(*origin);
  clear_certificate_changed(*origin);
  // No certificate of it is confirmed now: its sessions go nowhere.
  net::note_confirmed_certificate(*origin, std::nullopt);
  auto paths = trusted_targets_paths();
  if (!paths) return fail(paths.error());
  return forget_trusted_targets_of(*paths, *origin);
}

}  // namespace halvora::core::edge_link
