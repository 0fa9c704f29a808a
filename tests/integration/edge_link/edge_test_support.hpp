// Shared bits of the Edge link network tests: a runtime, a private data directory, fingerprints of
// certificate files and certificate swaps.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/crash.hpp"
#include "core/async/runtime.hpp"
#include "core/edge_link/fingerprint.hpp"
#include "sim/edge/fake_edge_process.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_folder.hpp"

namespace halvora::core::edge_link::testing {

namespace fs = std::filesystem;

using halvora::test::run;

// A loopback port on which nothing listens (bound once, then let go).
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::string fingerprint_of_pem_file(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return "";
  const int len = i2d_X509(cert, nullptr);
  std::vector<unsigned char> der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  return fingerprint_of_der(der);
}

// Writes a new self-signed certificate and key over the given files.
inline void make_certificate(const fs::path& cert, const fs::path& key) {
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=halvora-edge.local -keyout '" + key.string() + "' -out '" + cert.string() +
                          "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// A fresh desktop data directory per test, and the crash messages sent meanwhile.
class EdgeTestBase : public ::testing::Test {
 protected:
  // First, so that it goes last: after the runtime and the peers that may still write into it.
  std::optional<halvora::test::TempFolder> folder_;
  void SetUp() override {
    folder_.emplace("edge-net");
    root_ = folder_->path();
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::unsetenv("HALVORA_EDGE_DIR");
    ::unsetenv("ProgramData");
    crash::bind_reporter([this](const std::string& text) {
      std::lock_guard lock(crash_mutex_);
      crash_messages_.push_back(text);
    });
  }
  void TearDown() override { crash::unbind_reporter(); }
  std::vector<std::string> crash_messages() {
    std::lock_guard lock(crash_mutex_);
    return crash_messages_;
  }
  fs::path root_;
  async::Runtime rt_{2, 2};
  std::mutex crash_mutex_;
  std::vector<std::string> crash_messages_;
};

}  // namespace halvora::core::edge_link::testing
