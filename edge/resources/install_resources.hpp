// What the Edge installers find on this computer: the resources the application carries (Compose
// templates, container images, the release version), a packaged Edge Server, the local installation
// folder, the development test user, and the administrator's initial password
// ("admin-credentials.json").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace halvora::edge::resources {

inline constexpr const char* kEdgeResourcesEnv = "HALVORA_EDGE_RESOURCES";
inline constexpr const char* kReleaseVersionEnv = "HALVORA_EDGE_RELEASE_VERSION";
inline constexpr const char* kAdminEmail = "admin@halvora-edge.local";
inline constexpr const char* kAdminCredentialsFile = "admin-credentials.json";
// The container images archive of this build's architecture: "edge-images-{arch}.tar.gz".
extern const char* const kBuildArch;

// $HALVORA_EDGE_RESOURCES, else "resources" beside the executable: the first that holds
// "compose/docker-compose.yml" as a regular file.
std::optional<std::filesystem::path> edge_resources_dir();

// The Compose template folder: "compose" of the resources folder; in a development build also found
// by walking up from the executable and then from the working folder (ten folders each) to
// "packages/halvora-service/halvora-edge/compose" or "halvora-edge/compose" holding both
// "docker-compose.yml" and ".env.template". Else "Compose templates were not found in the Edge Server
// installation."
Result<std::filesystem::path> locate_compose_templates();

struct ImageArchive {
  std::filesystem::path path;
};
struct ImageWorkspace {
  std::filesystem::path path;
};
using EdgeImageSource = std::variant<ImageArchive, ImageWorkspace>;

// "images/edge-images.tar.gz" or "images/edge-images-{arch}.tar.gz" of the resources folder, else a
// development workspace among the executable's folder and seven ancestors, else "Edge Server images
// not found. ..."
Result<EdgeImageSource> locate_edge_images();

// The local Edge installation folder: the desktop data directory (its Compose folder is "compose").
Result<std::filesystem::path> local_edge_data_dir();

// The first `dir / name` that is an existing regular file.
std::optional<std::filesystem::path> find_existing_child(const std::vector<std::filesystem::path>& dirs,
                                                         const std::string& name);

// "This computer already runs Edge Server. Use Update instead." when a packaged Edge Server exists.
Status refuse_if_bundle_installed();

struct DevTestUser {
  std::string email;
  SecretString password;
};

// Nothing (off), the test user, or the text of what is wrong with its settings.
Result<std::optional<DevTestUser>> dev_test_user_settings();

bool is_valid_release_version(std::string_view version);

// $HALVORA_EDGE_RELEASE_VERSION, else "release-version.txt" of the resources folder.
Result<std::string> edge_release_version();

// The stored password when "admin-credentials.json" in `dir` is for the administrator e-mail and not
// empty; nothing when the file is missing or for another address; "Failed to read {}: {}" and
// "Failed to parse {}: {}".
Result<std::optional<SecretString>> read_admin_credentials(const std::filesystem::path& dir);

// Replaces "admin-credentials.json" in `dir` through "admin-credentials.json.tmp": created new (0600,
// never over an existing file), written and synced, renamed into place, folder synced.
Status write_admin_credentials(const std::filesystem::path& dir, const SecretString& password);

// {"username":"admin","email":...,"password":text while must_change (else null),"mustChange":...}
nlohmann::ordered_json default_admin_credentials(bool must_change, const std::optional<SecretString>& password);

// The create-administrator request body.
nlohmann::ordered_json admin_user_request_body(const SecretString& password);

}  // namespace halvora::edge::resources
