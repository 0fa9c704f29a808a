// The pin store file.
#include "core/edge_link/pin_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/edge_link/changed_certificates.hpp"
#include "core/edge_link/edge_clients.hpp"
#include "core/edge_link/fingerprint.hpp"
#include "core/edge_link/state_file.hpp"
#include "core/net/session_guard.hpp"
#include "platform/paths/data_dir.hpp"
#include "platform/paths/dir_watch.hpp"

namespace halvora::core::edge_link {

namespace {

enum class StoreState { Missing, Loaded, Damaged, Unreadable };

struct StoreFile {
  StoreState state = StoreState::Missing;
  PinMap pins;
  std::string problem;
};

StoreFile load(const std::filesystem::path& path) {
  StoreFile out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    out.state = StoreState::Unreadable;
    out.problem = os_error_text(errno);
    return out;
  }
  if (S_ISLNK(st.st_mode)) {
    out.state = StoreState::Unreadable;
    out.problem = symbolic_link_text(path);
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kPinStoreMaxBytes) {
    out.state = StoreState::Damaged;
    out.problem = "larger than " + std::to_string(kPinStoreMaxBytes) + " bytes";
    return out;
  }
  auto read = read_file_limited(path, kPinStoreMaxBytes, Links::Refuse);
  if (!read) {
    out.state = StoreState::Unreadable;
    out.problem = read.error() == symbolic_link_text() ? symbolic_link_text(path) : read.error();
    return out;
  }
  const auto& text = *read;
  auto damaged = [&](std::string why) {
    out.state = StoreState::Damaged;
    out.problem = std::move(why);
    return out;
  };
  auto parsed = parse_json_bounded(text, {.max_bytes = kPinStoreMaxBytes});
  if (!parsed) return damaged("the text " + parsed.error().text);
  const auto& doc = *parsed;
  if (!doc.is_object() || !doc.contains("version") || !doc.contains("pins")) return damaged("missing members");
  const auto& version = doc["version"];
  if (!version.is_number_integer() || version.get<std::int64_t>() < 0 || version.get<std::int64_t>() > 255)
    return damaged("version is not a small number");
  const auto& pins = doc["pins"];
  if (!pins.is_object()) return damaged("pins is not an object");
  for (const auto& [origin, fp] : pins.items())
    if (!fp.is_string()) return damaged("a pin is not a string");
  if (version.get<std::int64_t>() != 1) return damaged("version " + std::to_string(version.get<std::int64_t>()));
  out.state = StoreState::Loaded;
  for (const auto& [origin, fp] : pins.items()) {
    auto value = fp.get<std::string>();
    if (is_fingerprint_text(value)) out.pins.emplace(origin, std::move(value));
  }
  return out;
}

// Loads the store for a change; a damaged store is moved aside so its bytes are kept.
Result<PinMap> load_for_change(const std::filesystem::path& path) {
  auto file = load(path);
  switch (file.state) {
    case StoreState::Missing:
    case StoreState::Loaded:
      return std::move(file.pins);
    case StoreState::Unreadable:
      return fail("Cannot read the Edge certificate pins: " + file.problem);
    case StoreState::Damaged: {
      auto aside = move_state_file_aside(path);
      if (!aside) return fail("Cannot set aside the damaged Edge certificate pins: " + aside.error());
      log::target("halvora_desktop_lib::edge_link")
          ->warn(log::with_fields("moved a damaged Edge certificate pin store aside",
                                  {{"path", aside->string()}, {"reason", file.problem}}));
      return PinMap{};
    }
  }
  return PinMap{};
}

Status write_store(const std::filesystem::path& path, const PinMap& pins) {
  auto bytes = encode_edge_pins(pins);
  if (!bytes) return fail("Cannot encode the Edge certificate pins: " + bytes.error());
  if (bytes->size() > kPinStoreMaxBytes) return fail("Too many pinned Edge certificates");
  return save_json_atomically(path, *bytes, kPinStoreLabel);
}

}  // namespace

Result<std::filesystem::path> edge_pins_path() {
  auto dir = platform::desktop_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / kPinStoreFileName;
}

PinMap read_edge_pins(const std::filesystem::path& path) {
  auto file = load(path);
  return file.state == StoreState::Loaded ? std::move(file.pins) : PinMap{};
}

Result<std::string> encode_edge_pins(const PinMap& pins) {
  try {
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    doc["pins"] = nlohmann::ordered_json::object();
    for (const auto& [origin, fp] : pins) doc["pins"][origin] = fp;
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(json_exception_words(e));
  }
}

namespace {

// Lookups run once or twice per proxied request. The file decides every lookup, but its parsed
// content is reused while its identity and change times are those seen when it was parsed; a save
// (rename) or any edit changes them, and a save by this process also bumps the state-file generation
// (file times are only as fine as the kernel's clock tick), so the next lookup reads the file again.
// A watch on the store's folder tells whether those could have changed at all: while it reports
// nothing, a lookup skips the file's stat. Any event in the folder, a watch that stopped, or a
// second without a stat (a folder above it swapped) sends the lookup back to the file.
struct ParsedStore {
  std::uint64_t path_version = 0;  // LookupPath::version of the path it was read from
  std::uint64_t generation = 0;
  std::uint64_t changes = 0;  // StoreWatch::changes when the file's state was taken
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  timespec ctime{};
  PinMap pins;
};

bool same_file_state(const ParsedStore& a, const struct stat& st) {
  return a.dev == st.st_dev && a.ino == st.st_ino && a.size == st.st_size && a.mtime.tv_sec == st.st_mtim.tv_sec &&
         a.mtime.tv_nsec == st.st_mtim.tv_nsec && a.ctime.tv_sec == st.st_ctim.tv_sec &&
         a.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

// The store's path as lookups need it: worked out again only when one of the variables it comes
// from has changed (working it out costs more than the rest of a lookup).
struct LookupPath {
  std::optional<std::string> xdg_data_home, home;
  bool known = false;
  std::optional<std::filesystem::path> path;
  std::uint64_t version = 0;  // counts the times the path was worked out

  static std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static bool same(const std::optional<std::string>& seen, const char* now) {
    return seen ? now != nullptr && *seen == now : now == nullptr;
  }
  const std::optional<std::filesystem::path>& current() {
    if (!known || !same(xdg_data_home, std::getenv("XDG_DATA_HOME")) || !same(home, std::getenv("HOME"))) {
      xdg_data_home = env("XDG_DATA_HOME");
      home = env("HOME");
      auto made = edge_pins_path();
      path = made ? std::optional<std::filesystem::path>(std::move(made).value()) : std::nullopt;
      known = true;
      ++version;
    }
    return path;
  }
};

// The watch on the folder of the store's current path. `changes` counts the times it reported a
// possible change or was set up again; a parsed content taken under an older count is checked
// against the file before it is used.
struct StoreWatch {
  platform::DirectoryWatch watch;
  std::uint64_t path_version = 0;
  std::uint64_t changes = 0;
  std::chrono::steady_clock::time_point stat_due{};

  static constexpr auto kStatAtLeastEvery = std::chrono::seconds(1);

  // True when the file need not be looked at: watched, quiet, and looked at in the last second.
  bool quiet(std::uint64_t version, std::chrono::steady_clock::time_point now) {
    if (path_version != version || !watch.watching()) return false;
    if (watch.changed()) {
      ++changes;
      return false;
    }
    return now < stat_due;
  }
  // Before the stat that the parsed content will be keyed by, so that a change after it shows.
  void ready(const std::filesystem::path& store, std::uint64_t version, std::chrono::steady_clock::time_point now) {
    if (path_version != version || !watch.watching()) {
      watch.watch(store.parent_path());
      path_version = version;
      ++changes;
    }
    stat_due = now + kStatAtLeastEvery;
  }
};

// The pin of `origin`, from the parsed content while the file is unchanged; only that pin is copied.
std::optional<std::string> lookup_pin(std::string_view origin) {
  static std::mutex mutex;
  static LookupPath lookup_path;
  static ParsedStore parsed;
  static StoreWatch store_watch;
  auto find = [origin](const PinMap& pins) -> std::optional<std::string> {
    auto it = pins.find(origin);
    if (it == pins.end()) return std::nullopt;
    return it->second;
  };
  const auto generation = state_file_generation();
  const auto now = std::chrono::steady_clock::now();
  struct stat st {};
  std::filesystem::path path;
  std::uint64_t path_version = 0;
  std::uint64_t changes = 0;
  {
    std::lock_guard lock(mutex);
    const auto& current = lookup_path.current();
    if (!current) return std::nullopt;
    path_version = lookup_path.version;
    const bool current_parse = parsed.path_version == path_version && parsed.generation == generation;
    if (current_parse && store_watch.quiet(path_version, now) && parsed.changes == store_watch.changes)
      return find(parsed.pins);
    store_watch.ready(*current, path_version, now);
    changes = store_watch.changes;
    if (::lstat(current->c_str(), &st) != 0) {
      parsed = ParsedStore{};  // gone: nothing parsed earlier may answer a later lookup
      return std::nullopt;
    }
    if (current_parse && same_file_state(parsed, st)) {
      parsed.changes = changes;  // the file is as parsed, after every change reported so far
      return find(parsed.pins);
    }
    path = *current;
  }
  auto pins = read_edge_pins(path);
  auto pin = find(pins);
  std::lock_guard lock(mutex);
  // Keyed by the state seen before reading: a change during the read shows at the next lookup.
  parsed = ParsedStore{path_version, generation, changes, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim,
                       std::move(pins)};
  return pin;
}

}  // namespace

std::optional<std::string> pinned_fingerprint_for(std::string_view origin) { return lookup_pin(origin); }

Status save_edge_pin(const std::filesystem::path& path, std::string_view origin, std::string_view fingerprint) {
  if (!is_fingerprint_text(fingerprint)) return fail("Edge certificate fingerprint is not valid");
  {
    auto lock = lock_state_file(path);
    auto pins = load_for_change(path);
    if (!pins) return fail(pins.error());
    pins->insert_or_assign(std::string(origin), std::string(fingerprint));
    auto saved = write_store(path, *pins);
    if (!saved) return saved;
  }
  evict_edge_client(origin);
  clear_certificate_changed(origin);
  // Sessions the Edge issued under another certificate go nowhere from now on.
  net::note_confirmed_certificate(origin, fingerprint);
  return {};
}

}  // namespace halvora::core::edge_link
