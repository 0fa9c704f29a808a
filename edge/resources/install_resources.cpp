// Edge install resources, the packaged Edge Server check and the administrator credentials file.
#include "edge/resources/install_resources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "base/files.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "platform/edge_dirs/edge_dirs.hpp"
#include "platform/paths/data_dir.hpp"
#include "platform/process/process.hpp"

namespace halvora::edge::resources {

#if defined(__aarch64__)
// Finds what an Edge Server installation needs (compose templates, images, release version) and
// reads and writes the administrator credentials file. The resources folder is tried first, named
// by an environment variable or lying beside the executable; templates and images can also come
// from a workspace above the executable. The first hit wins, and a search without one ends in an
// error text. write_admin_credentials and read_admin_credentials share one file name and one fixed
// email, which the JSON builders at the end use too.
const char* const kBuildArch = "arm64";
#else
const char* const kBuildArch = "amd64";
#endif

namespace {

constexpr std::size_t kSmallFileMax = 1 << 20;
constexpr const char* kTemplatesMissing = "Compose templates were not found in the Edge Server installation.";
constexpr const char* kImagesMissing =
    "Edge Server images not found. Reinstall Edge Server with the matching platform package or run from a "
    "complete development workspace.";

// stat follows links, so a link to a regular file counts. Any error counts as absent.
bool regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat looks at the entry itself, so a folder or a dangling link counts as existing.
bool exists_any(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The compose file alone decides. Images and the version file may still be missing, so the
// functions that need them look for themselves.
bool is_resources_dir(const std::filesystem::path& dir) { return regular_file(dir / "compose" / "docker-compose.yml"); }

std::optional<std::filesystem::path> exe_dir() {
  auto exe = platform::own_executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

// The folder and up to `ancestors` of its parents.
std::vector<std::filesystem::path> upwards(std::filesystem::path dir, int ancestors) {
  std::vector<std::filesystem::path> out;
  // Yields at most `ancestors` + 1 folders, nearest first: "/a/b" gives "/a/b", "/a" and "/". The
  // root is its own parent, hence the break below; a relative path ends when its parent is empty.
  for (int i = 0; i <= ancestors && !dir.empty(); ++i) {
    out.push_back(dir);
    if (dir == dir.root_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return out;
}

std::optional<std::filesystem::path> templates_above(const std::filesystem::path& start) {
  for (const auto& dir : upwards(start, 9)) {
    for (const char* rel : {"packages/halvora-service/halvora-edge/compose", "halvora-edge/compose"}) {
      auto candidate = dir / rel;
      // Both files must lie in the same folder; one alone lets the search go on upwards.
      if (regular_file(candidate / "docker-compose.yml") && regular_file(candidate / ".env.template")) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Text that is not UTF-8 is treated as unset. An empty value is still a value, so callers that
  // mind must test for it.
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::filesystem::path> edge_resources_dir() {
  // A variable that names no resources folder is passed over without an error, and the folder
  // beside the executable is tried next.
  if (auto v = env_text(kEdgeResourcesEnv); v && !v->empty() && is_resources_dir(*v)) return std::filesystem::path(*v);
  if (auto dir = exe_dir(); dir && is_resources_dir(*dir / "resources")) return *dir / "resources";
  return std::nullopt;
}

Result<std::filesystem::path> locate_compose_templates() {
  if (auto dir = edge_resources_dir()) return *dir / "compose";
  // The executable's own folders hold a workspace only when it runs from a checkout; the working
  // folder is whatever the person started it from, so a release never looks there.
  if (auto dir = exe_dir(); dir) {
    if (auto found = templates_above(*dir)) return *found;
  }
#ifdef HALVORA_DEVELOPMENT_BUILD
  // The error code keeps a deleted working folder from throwing; the search then ends in the usual
  // text.
  std::error_code ec;
  if (auto cwd = std::filesystem::current_path(ec); !ec) {
    if (auto found = templates_above(cwd)) return *found;
  }
#endif
  return fail(kTemplatesMissing);
}

Result<EdgeImageSource> locate_edge_images() {
  if (auto dir = edge_resources_dir()) {
    const auto images = *dir / "images";
    // The archive without an architecture in its name wins over the one for this build, such as
    // "edge-images-amd64.tar.gz". With neither, the search goes on to a workspace.
    if (regular_file(images / "edge-images.tar.gz")) return EdgeImageSource(ImageArchive{images / "edge-images.tar.gz"});
    const auto arch = images / (std::string("edge-images-") + kBuildArch + ".tar.gz");
    if (regular_file(arch)) return EdgeImageSource(ImageArchive{arch});
  }
  if (auto dir = exe_dir()) {
    for (const auto& d : upwards(*dir, 7)) {
      // Both Dockerfiles must be there for a folder to count as the workspace.
      if (exists_any(d / "packages/halvora-service/halvora-timescale-api/Dockerfile") &&
          exists_any(d / "packages/halvora-service/Dockerfile.bacnet"))
        return EdgeImageSource(ImageWorkspace{d});
    }
  }
  return fail(kImagesMissing);
}

Result<std::filesystem::path> local_edge_data_dir() { return platform::desktop_data_dir(); }

std::optional<std::filesystem::path> find_existing_child(const std::vector<std::filesystem::path>& dirs,
                                                         const std::string& name) {
  // The order of `dirs` is the order of preference.
  for (const auto& d : dirs)
    if (regular_file(d / name)) return d / name;
  return std::nullopt;
}

Status refuse_if_bundle_installed() {
  if (platform::edge_bundle_installed()) return fail("This computer already runs Edge Server. Use Update instead.");
  return {};
}

// Has three outcomes: an empty optional when the user is not enabled, the user when both settings
// are good, and an error when it is enabled but a setting is missing or unfit.
Result<std::optional<DevTestUser>> dev_test_user_settings() {
  auto enabled = env_text("HALVORA_ENABLE_DEV_TEST_USER");
  // Only these spellings enable it; "True" or "on" leaves it off.
  if (!enabled || !(*enabled == "1" || *enabled == "yes" || *enabled == "YES" || *enabled == "true" ||
                    *enabled == "TRUE"))
    return std::optional<DevTestUser>();
  auto email = env_text("HALVORA_DEV_TEST_USER_EMAIL");
  if (!email) return fail("HALVORA_DEV_TEST_USER_EMAIL is required when the dev test user is enabled");
  // Read directly, since env_text would report a password that is not UTF-8 as missing.
  const char* password = std::getenv("HALVORA_DEV_TEST_USER_PASSWORD");
  if (password == nullptr) return fail("HALVORA_DEV_TEST_USER_PASSWORD is required when the dev test user is enabled");
  if (trim_ascii_space(*email).empty()) return fail("HALVORA_DEV_TEST_USER_EMAIL cannot be empty");
  if (std::string_view(password).size() < 16)
    return fail("HALVORA_DEV_TEST_USER_PASSWORD must contain at least 16 characters");
  return std::optional<DevTestUser>(DevTestUser{*email, SecretString(password)});
}

// deployment_script puts an accepted version into a shell script unquoted, so a wider character
// set here also widens what reaches the remote shell.
bool is_valid_release_version(std::string_view v) {
  if (v.empty() || v.size() > 80) return false;
  for (char c : v)
    if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+'))
      return false;
  // "1.4.0-rc.1+5" leaves "1.4.0". Without a suffix find_first_of gives npos, and substr takes the
  // whole text.
  const auto core = v.substr(0, v.find_first_of("-+"));
  int runs = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < core.size() && is_digit(core[i])) ++i;
    // An empty run of digits refuses "1..2", "1.2." and a core that starts with a letter.
    if (i == start) return false;
    ++runs;
    if (i == core.size()) break;
    if (core[i] != '.') return false;
    ++i;
  }
  return runs == 3;
}

Result<std::string> edge_release_version() {
  // A variable that is set must be valid: a bad or empty value is an error and does not fall back
  // to the packaged version.
  if (auto v = env_text(kReleaseVersionEnv)) {
    auto t = trim_ascii_space(*v);
    if (is_valid_release_version(t)) return t;
    return fail("HALVORA_EDGE_RELEASE_VERSION is not valid SemVer.");
  }
  auto dir = edge_resources_dir();
  if (!dir) return fail("Installed Edge Server resources are unavailable; reinstall before remote deployment.");
  const auto path = *dir / "release-version.txt";
  auto text = read_utf8_file(path, kSmallFileMax);
  if (!text) return fail("Could not read " + path.string() + ": " + text.error());
  auto t = trim_ascii_space(*text);
  if (!is_valid_release_version(t)) return fail("Installed release version '" + t + "' is invalid.");
  return t;
}

// An empty result means there are no usable credentials: no file, another email or an empty
// password. A file that cannot be read or parsed is an error, so callers can tell the two apart.
Result<std::optional<SecretString>> read_admin_credentials(const std::filesystem::path& dir) {
  const auto path = dir / kAdminCredentialsFile;
  auto bytes = read_file_limited(path, kSmallFileMax, Links::Refuse);
  if (!bytes) {
    // The check does not follow links, so a dangling link at this path gives the error and is not
    // taken for a missing file.
    if (!exists_any(path)) return std::optional<SecretString>();
    return fail("Failed to read " + path.string() + ": " + bytes.error());
  }
  SecretString text(*bytes);
  // Wiped before the parse, so that no later return leaves the plain buffer filled.
  secure_wipe(bytes->data(), bytes->size());
  std::string email;
  SecretString password;
  try {
    // Duplicate members are refused: the parser callback sees every key of the top-level object.
    std::unordered_set<std::string> keys;
    // Keys of nested objects have a greater depth and are not compared. The exception leaves the
    // parser and becomes the parse error below; returning true keeps the value.
    auto seen = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
        auto k = parsed.get<std::string>();
        if (keys.contains(k)) throw std::runtime_error("duplicate field `" + k + "`");
        keys.insert(std::move(k));
      }
      return true;
    };
    auto j = nlohmann::json::parse(text.view(), seen);
    if (!j.is_object()) throw std::runtime_error("expected an object");
    auto e = j.find("email");
    auto p = j.find("password");
    if (e == j.end()) throw std::runtime_error("missing field `email`");
    if (p == j.end()) throw std::runtime_error("missing field `password`");
    if (!e->is_string() || !p->is_string()) throw std::runtime_error("invalid type: expected a string");
    email = e->get<std::string>();
    // A reference, so the wipe below reaches the string inside the JSON document and not a copy of
    // it.
    auto& pw = p->get_ref<std::string&>();
    password.assign(pw);
    secure_wipe(pw.data(), pw.size());
  } catch (const std::exception& ex) {
    return fail("Failed to parse " + path.string() + ": " + ex.what());
  }
  if (email != kAdminEmail || password.empty()) return std::optional<SecretString>();
  return std::optional<SecretString>(std::move(password));
}

// Writes a temporary file beside the target, syncs it and renames it over the target, so a reader
// finds either the old file or the complete new one. `dir` must already exist.
Status write_admin_credentials(const std::filesystem::path& dir, const SecretString& password) {
  std::string text;
  try {
    nlohmann::ordered_json j;
    j["email"] = kAdminEmail;
    j["password"] = std::string(password.view());
    text = j.dump(2);
    auto& pw = j["password"].get_ref<std::string&>();
    secure_wipe(pw.data(), pw.size());
  } catch (const std::exception& e) {
    return fail(std::string("Failed to encode administrator credentials: ") + e.what());
  }
  SecretString guard(text);
  // The bytes to write come from `guard`, so the plain string can go before the file steps, which
  // may return early.
  secure_wipe(text.data(), text.size());
  const auto target = dir / kAdminCredentialsFile;
  // The name is fixed, so a file left by an interrupted run has to be removed first: O_EXCL
  // refuses an existing one.
  const auto tmp = dir / (std::string(kAdminCredentialsFile) + ".tmp");
  ::unlink(tmp.c_str());
  // O_EXCL ensures that the file is created here, with mode 0600 from its first moment, so the
  // password is never in a file with wider access.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("Failed to create " + tmp.string() + ": " + os_error_text(errno));
  std::string_view rest = guard.view();
  while (!rest.empty()) {
    // write may take only part of the text; the loop goes on with the rest and repeats a call that
    // a signal interrupted.
    const auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail("Failed to write " + tmp.string() + ": " + os_error_text(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename, or a power loss could leave the final name on
  // an incomplete file.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("Failed to write " + tmp.string() + ": " + os_error_text(err));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail("Failed to save " + target.string() + ": " + os_error_text(errno));
  // Syncing the folder makes the rename itself durable. The new file is already in place by then,
  // so a failure here is not reported.
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return {};
}

nlohmann::ordered_json default_admin_credentials(bool must_change, const std::optional<SecretString>& password) {
  nlohmann::ordered_json j;
  j["username"] = "admin";
  j["email"] = kAdminEmail;
  // The password appears only while it must still be changed and is known. Otherwise the member
  // stays, as null, so readers always find the same four members.
  if (must_change && password) {
    j["password"] = std::string(password->view());
  } else {
    j["password"] = nullptr;
  }
  j["mustChange"] = must_change;
  return j;
}

// The body holds the password in plain text, so the object and whatever is dumped from it need the
// same care as the SecretString.
nlohmann::ordered_json admin_user_request_body(const SecretString& password) {
  nlohmann::ordered_json j;
  j["email"] = kAdminEmail;
  j["email_confirm"] = true;
  j["password"] = std::string(password.view());
  j["user_metadata"] = {{"display_name", "Administrator"}, {"must_change_password", true}};
  return j;
}

}  // namespace halvora::edge::resources
