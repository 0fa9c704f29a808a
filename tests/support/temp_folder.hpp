// A temporary folder that a test owns: made fresh under $TMPDIR (else /tmp) and removed, with
// everything in it, when its owner goes, whether the test passed or failed. Set
// HALVORA_KEEP_TEST_FILES=1 to keep it for a look afterwards: its path then goes to standard error.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace halvora::test {

// True when the caller asked to keep what the tests write (HALVORA_KEEP_TEST_FILES set, not "0").
inline bool keep_test_files() {
  const char* v = std::getenv("HALVORA_KEEP_TEST_FILES");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

class TempFolder {
 public:
  // `prefix` names the folder (prefix-XXXXXX); only letters, digits, '-' and '_' make sense in it.
  explicit TempFolder(std::string_view prefix = "halvora-test") {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder " + templ);
    path_ = templ;
  }
  ~TempFolder() { remove(); }

  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&& other) noexcept {
    if (this != &other) {
      remove();
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }  // NOLINT: reads as the path it is
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }
  std::string string() const { return path_.string(); }
  const char* c_str() const { return path_.c_str(); }

  // Removes the folder now (a second call, or the destructor afterwards, does nothing).
  void remove() {
    if (path_.empty()) return;
    if (keep_test_files()) {
      std::fprintf(stderr, "kept test files in %s\n", path_.c_str());
    } else {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace halvora::test
