// Bytes reach a server only through an admitted request or socket: the raw connections of the net
// layer (core/net/detail) stay inside core/net, and its seams for the harness and the tests
// (core/net/harness_seams.hpp) stay out of the product.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The files under `folder` (relative to the source tree) whose text includes `header`, except those
// under `allowed`.
std::vector<std::string> includers(const fs::path& root, const std::string& folder, const std::string& header,
                                   const std::string& allowed = {}) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
    const auto relative = fs::relative(entry.path(), root).generic_string();
    if (!allowed.empty() && relative.rfind(allowed, 0) == 0) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("#include", 0) == 0 && line.find("\"" + header) != std::string::npos) {
        found.push_back(relative);
        break;
      }
  }
  return found;
}

fs::path source_root() {
  const char* dir = std::getenv("HALVORA_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path();
}

TEST(NetBoundary, RawConnectionsStayInsideTheNetLayer) {
  const auto root = source_root();
  ASSERT_FALSE(root.empty()) << "HALVORA_SOURCE_DIR is not set";
  for (const char* folder : {"core", "desktop", "edge", "platform", "tools"})
    EXPECT_EQ(includers(root, folder, "core/net/detail/", "core/net/"), std::vector<std::string>{}) << folder;
}

TEST(NetBoundary, TheHarnessSeamsStayOutOfTheProduct) {
  const auto root = source_root();
  ASSERT_FALSE(root.empty()) << "HALVORA_SOURCE_DIR is not set";
  for (const char* folder : {"core", "desktop", "edge", "platform"}) {
    // http_client.cpp defines the seams.
    auto found = includers(root, folder, "core/net/harness_seams.hpp");
    std::erase(found, "core/net/http_client.cpp");
    EXPECT_EQ(found, std::vector<std::string>{}) << folder;
  }
}

}  // namespace
