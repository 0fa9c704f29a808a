// The network server client is a module loaded on first use: the programs and the tests find it at
// its fixed place beside them, a module that cannot be loaded gives an error naming the file instead of
// a crash, and the programs themselves do not map gRPC, protobuf or absl at start.
#include <dlfcn.h>
#include <gnu/libc-version.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/chirpstack/chirpstack.hpp"
#include "core/chirpstack/client_loader.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::test {
namespace {

namespace cs = core::chirpstack;
namespace fs = std::filesystem;

TEST(NetworkServerModuleTest, LiesInLibHalvoraBesideTheProgramsFolderAndLoads) {
  fs::path path = cs::client_module_path();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.parent_path().filename(), "halvora");
  EXPECT_EQ(path.parent_path().parent_path().filename(), "lib");
  EXPECT_EQ(path.filename(), HALVORA_NETWORK_SERVER_MODULE_FILE);
  auto entry = cs::load_client_module(path);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_NE(*entry, nullptr);
}

// The whole call through the module, against loopback ports where nothing listens.
TEST(NetworkServerModuleTest, ACallGoesThroughTheModuleAndComesBackWithItsText) {
  TempFolder tmp("halvora-ns-module");
  struct Case {
    std::string url;
    std::string unix_socket;
    std::string want_prefix;
  } cases[] = {
      {"http://127.0.0.1:1", "", "cannot reach ChirpStack at http://127.0.0.1:1: the connection failed"},
      {"http://edge.example.test:8080", (tmp / "no.sock").string(),
       "cannot reach ChirpStack at http://edge.example.test:8080: the connection failed"},
      // Checked before the module is asked.
      {"not a url", "", "invalid ChirpStack URL not a url: "},
  };
  for (const auto& c : cases) {
    auto r = cs::create_admin_api_key(c.url, "admin", SecretString("pw"), "halvora-edge",
                                      {std::chrono::seconds(20), std::chrono::seconds(20)}, c.unix_socket);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().rfind(c.want_prefix, 0), 0u) << r.error();
  }
}

TEST(NetworkServerModuleTest, AModuleThatCannotBeLoadedGivesAnErrorNamingTheFile) {
  TempFolder tmp("halvora-ns-module");
  const fs::path not_a_library = tmp / "libhalvora-network-server.so";
  std::ofstream(not_a_library) << "not a shared library\n";
  // A real library without the entry: the C library this test runs with.
  Dl_info libc{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &libc), 0);
  ASSERT_NE(libc.dli_fname, nullptr);

  struct Case {
    fs::path file;
    std::string want_in_reason;
  } cases[] = {
      {tmp / "missing" / HALVORA_NETWORK_SERVER_MODULE_FILE, "No such file"},
      {not_a_library, "file too short"},
      {libc.dli_fname, "undefined symbol: " HALVORA_NETWORK_SERVER_ENTRY},
      // Never a name that the loader would look for along a search path.
      {HALVORA_NETWORK_SERVER_MODULE_FILE, "not an absolute path"},
  };
  for (const auto& c : cases) {
    auto r = cs::load_client_module(c.file);
    ASSERT_FALSE(r) << c.file;
    const std::string prefix = "cannot load the network server client " + c.file.string() + ": ";
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.want_in_reason), std::string::npos) << r.error();
  }
}

// The libraries a program names for the dynamic loader (readelf -d), one a line.
std::string needed_libraries(const std::string& program) {
  std::string out;
  FILE* p = ::popen(("readelf -d '" + program + "' 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(NetworkServerModuleTest, TheProgramsLinkNoneOfGrpcProtobufOrAbsl) {
  // The programs of this build, separated by ':'.
  std::string programs = HALVORA_PROGRAMS;
  for (std::size_t start = 0, end; start < programs.size(); start = end + 1) {
    end = programs.find(':', start);
    if (end == std::string::npos) end = programs.size();
    const std::string program = programs.substr(start, end - start);
    std::string needed = needed_libraries(program);
    ASSERT_NE(needed.find("(NEEDED)"), std::string::npos) << program << ": " << needed;
    for (const char* lib : {"libgrpc", "libgpr", "libprotobuf", "libabsl_", "libupb", "libaddress_sorting",
                            "libcares", "libre2"})
      EXPECT_EQ(needed.find(lib), std::string::npos) << program << " needs " << lib << ":\n" << needed;
  }
}

}  // namespace
}  // namespace halvora::test
