// Loader and table update of "config.toml".
#include "edge/config/edge_config.hpp"

#include <sys/stat.h>

#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "base/files.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"

namespace halvora::edge::config {

// Both values come from macros that the build must define; this file does not compile without
// them.
const char* const kProductionProjectId = HALVORA_EDGE_CLOUD_PROJECT_ID;
const char* const kCloudFunctionHost = HALVORA_CLOUD_FUNCTIONS_DOMAIN;

namespace {

std::string parse_error_text(const toml::parse_error& e) {
  const auto& at = e.source().begin;
  return std::string(e.description()) + " at line " + std::to_string(at.line) + " column " +
         std::to_string(at.column);
}

std::string type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

// For `enabled = "no"` this gives: invalid type: a string, expected a boolean for key
// `cloud.enabled`.
std::string wrong_type(const std::string& key, const char* expected, const toml::node& found) {
  return "invalid type: " + type_name(found) + ", expected " + expected + " for key `" + key + "`";
}

// The two tables the loader reads; every other table and key is ignored.
struct PartialConfig {
  // An absent table and an empty one differ: without [cloud] this stays empty and forwarding
  // counts as off, while an empty [cloud] takes the CloudConfig defaults and counts as on.
  std::optional<CloudConfig> cloud;
  std::optional<QelBackendConfig> qel_backend;
};

// Stops at the first value of the wrong type. A missing key is no error: it keeps the default of
// its struct or stays unset.
Result<PartialConfig> read_partial(const toml::table& root) {
  PartialConfig out;
  if (const toml::node* n = root.get("cloud")) {
    const toml::table* t = n->as_table();
    if (t == nullptr) return fail(wrong_type("cloud", "a table", *n));
    CloudConfig c;
    if (const toml::node* v = t->get("enabled")) {
      // There is no conversion: the string "false" or the integer 0 is refused instead of being
      // read as a boolean.
      if (!v->is_boolean()) return fail(wrong_type("cloud.enabled", "a boolean", *v));
      c.enabled = v->as_boolean()->get();
    }
    if (const toml::node* v = t->get("project_id")) {
      if (!v->is_string()) return fail(wrong_type("cloud.project_id", "a string", *v));
      c.project_id = v->as_string()->get();
    }
    out.cloud = std::move(c);
  }
  if (const toml::node* n = root.get("qel_backend")) {
    const toml::table* t = n->as_table();
    if (t == nullptr) return fail(wrong_type("qel_backend", "a table", *n));
    QelBackendConfig q;
    if (const toml::node* v = t->get("ingest_url")) {
      if (!v->is_string()) return fail(wrong_type("qel_backend.ingest_url", "a string", *v));
      q.ingest_url = v->as_string()->get();
    }
    if (const toml::node* v = t->get("credential_path")) {
      if (!v->is_string()) return fail(wrong_type("qel_backend.credential_path", "a string", *v));
      // Kept as written here; load_edge_config resolves it, because only that function knows the
      // configuration's folder.
      q.credential_path = std::filesystem::path(v->as_string()->get());
    }
    out.qel_backend = std::move(q);
  }
  return out;
}

// Turns the parser's exception into a Result, so the callers handle a syntax error like any other
// failure and put their own prefix before it.
Result<toml::table> parse_toml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(parse_error_text(e));
  }
}

bool is_blank(const std::string& s) { return trim_ascii_space(s).empty(); }

}  // namespace

Result<EdgeCloudSettings> load_edge_config(const std::filesystem::path& path) {
  // Refuses a link in place of the file, as the revocation and the table update do when they read
  // it.
  auto text = read_utf8_file(path, kConfigMaxBytes, Links::Refuse);
  if (!text) return fail("Could not read " + path.string() + ": " + text.error());
  auto root = parse_toml(*text);
  if (!root) return fail("Could not parse " + path.string() + ": " + root.error());
  auto partial = read_partial(*root);
  if (!partial) return fail("Could not parse " + path.string() + ": " + partial.error());

  EdgeCloudSettings out;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  if (partial->qel_backend && partial->qel_backend->credential_path) {
    const auto& p = *partial->qel_backend->credential_path;
    // A relative path is taken from the configuration's folder, not from the working directory:
    // "keys/edge.json" in "/data/config.toml" becomes "/data/keys/edge.json".
    out.credential_path = p.is_absolute() ? p : folder / p;
  } else {
    out.credential_path = folder / kDefaultCredentialFile;
  }
  // A [cloud] table without "project_id" already carries the production project as its default, so
  // both branches agree when nothing was configured.
  const std::string project = partial->cloud ? partial->cloud->project_id : std::string(kProductionProjectId);
  // An address of nothing but spaces counts as not set and falls back to the built one.
  if (partial->qel_backend && partial->qel_backend->ingest_url && !is_blank(*partial->qel_backend->ingest_url)) {
    out.ingest_url = *partial->qel_backend->ingest_url;
  } else {
    out.ingest_url = std::string("https://") + kCloudRegion + "-" + project + "." + kCloudFunctionHost + "/" +
                     kWiredLinkFunction;
  }
  // The moves come last, because the paths and the address above are still read from these
  // members.
  out.cloud = std::move(partial->cloud);
  out.qel_backend = std::move(partial->qel_backend);
  return out;
}

Result<CloudEnrollmentState> read_cloud_enrollment(const std::filesystem::path& path) {
  auto settings = load_edge_config(path);
  if (!settings) return fail(std::move(settings).error());
  CloudEnrollmentState out;
  out.credential_path = settings->credential_path;
  // Needs the table to be present, so a file that never mentions [cloud] reports forwarding as off
  // even though CloudConfig defaults to enabled.
  out.cloud_enabled = settings->cloud.has_value() && settings->cloud->enabled;
  struct stat st {};
  // Only a regular file, possibly reached through a link, counts. A stat that fails for whatever
  // reason reads as "no credential".
  out.credential_present = ::stat(out.credential_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return out;
}

// The mutex is not recursive: a thread that holds this lock must not call update_config_section
// for the same file. It covers this process only.
std::unique_lock<std::mutex> lock_edge_config(const std::filesystem::path& path) { return lock_state_file(path); }

Status update_config_section(const std::filesystem::path& path, const std::string& table,
                             const ConfigEntries& entries) {
  // Taken before the read, not just before the write; otherwise two updates could start from the
  // same text and the later one would drop the earlier one's keys.
  auto lock = lock_edge_config(path);
  auto text = read_utf8_file(path, kConfigMaxBytes, Links::Refuse);
  if (!text) return fail("Failed to read config: " + text.error());
  auto root = parse_toml(*text);
  if (!root) return fail("Failed to parse config: " + root.error());

  toml::node* slot = root->get(table);
  if (slot == nullptr) {
    root->insert(table, toml::table{});
    slot = root->get(table);
  }
  // A plain value under the table's name would silently swallow the keys: refuse before writing.
  toml::table* t = slot->as_table();
  if (t == nullptr) return fail("Failed to update config: [" + table + "] is not a table");
  // Replaces an existing value whatever its type was and leaves the table's other keys alone. When
  // a key occurs twice in the entries, the later one wins.
  for (const auto& [key, value] : entries) t->insert_or_assign(key, value);

  std::string rendered;
  // The whole text is built in memory before the file is touched, so a formatter failure leaves
  // the configuration as it was.
  try {
    std::ostringstream os;
    os << toml::toml_formatter(*root, toml::toml_formatter::default_flags & ~toml::format_flags::indentation);
    rendered = os.str();
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize config: ") + e.what());
  }
  if (!rendered.empty() && rendered.back() != '\n') rendered.push_back('\n');
  if (auto written = replace_file_atomically(path, rendered, kUpdateStagingPrefix); !written)
    return fail("Failed to write config: " + written.error().text);
  return {};
}

}  // namespace halvora::edge::config
