// The person's saved Edge servers ("edge-servers.json"): the document, its rules, and the file.
// Fingerprints are never stored here; reading fills them in from the pin store.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace halvora::core::edge_link {

inline constexpr const char* kEdgeServersFileName = "edge-servers.json";
inline constexpr std::size_t kEdgeServersMaxBytes = 262144;
inline constexpr std::size_t kMaxEdgeServers = 32;

struct EdgeServerRecord {
  std::string id;
  std::string name;
  std::string origin;
  std::optional<std::string> fingerprint;
  std::optional<std::string> username;
  std::optional<std::string> last_used_at;
};

struct EdgeServersDoc {
  unsigned version = 1;
  std::optional<std::string> active_id;
  std::vector<EdgeServerRecord> servers;
};

Result<std::filesystem::path> edge_servers_path();

// Reads a document (command argument or file content); the error names what was expected.
Result<EdgeServersDoc> edge_servers_doc_from_json(const nlohmann::ordered_json& value);

// The origin text unchanged, or why it is not an Edge origin written in its canonical form.
Result<std::string> validate_edge_server_origin(std::string_view origin);

// The document normalised (names trimmed, fingerprints removed) or the first rule it breaks.
Result<EdgeServersDoc> validate_edge_servers_doc(EdgeServersDoc doc);

// The file's form: indented, "activeId" always, "fingerprint" never.
std::string encode_edge_servers_file(const EdgeServersDoc& doc);

// The answer form: compact, fingerprints when present.
nlohmann::ordered_json edge_servers_answer(const EdgeServersDoc& doc);

// What "edge-servers.json" holds: no file, a list that passes the rules, or a file that holds no
// usable list (damaged, too large, a key twice, a newer list version, a broken rule, unreadable).
struct EdgeServersFile {
  enum class Kind { Missing, Usable, Unusable };
  Kind kind = Kind::Missing;
  EdgeServersDoc doc;   // Usable: normalised, without fingerprints
  std::string problem;  // Unusable: words that follow "the file", such as "is not JSON"
};

EdgeServersFile load_edge_servers_file(const std::filesystem::path& path);

// "Cannot read the saved Edge Server list {path}: the file {problem}."
std::string unusable_edge_servers_text(const std::filesystem::path& path, std::string_view problem);

// The saved list with fingerprints from the pin store; nothing when there is no file. A file that
// holds no usable list is an error that names it, so that the page never takes it for an empty list.
Result<std::optional<EdgeServersDoc>> read_edge_servers();

// Replaces the list. A file there that holds no usable list is first moved aside (never destroyed);
// the answer is then where it went.
Result<std::optional<std::filesystem::path>> write_edge_servers(EdgeServersDoc doc);

// The pinned origins, sorted byte-wise.
std::vector<std::string> pinned_origins();

// Removes the origin's pin (and its cached client) and the trusted targets of that origin.
Status forget_edge_certificate(std::string_view origin);

}  // namespace halvora::core::edge_link
