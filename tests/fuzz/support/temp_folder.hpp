// A private folder for fuzz targets that read files through the product's own readers: made once
// per process (under $TMPDIR when set, else in memory-backed /dev/shm when there is one, so syncs
// cost nothing), pointed at by XDG_DATA_HOME, emptied before each input and removed when the process
// ends normally. (A crash or time-out ends it through _exit: scripts/fuzz-smoke.sh gives each target
// a TMPDIR of its own and removes that.)
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace halvora::fuzz {

inline const std::filesystem::path& temp_folder() {
  static const std::filesystem::path folder = [] {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) base = std::filesystem::temp_directory_path().string();
    std::string templ = base + "/halvora-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) __builtin_trap();
    std::filesystem::path p(templ);
    ::setenv("XDG_DATA_HOME", p.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(temp_folder(), ec);
    });
    return p;
  }();
  return folder;
}

// The desktop data folder under the temporary folder, as the product derives it.
inline std::filesystem::path data_folder() { return temp_folder() / "app.halvora.desktop"; }

// Removes everything inside the data folder and makes it again, empty.
inline void reset_data_folder() {
  std::error_code ec;
  std::filesystem::remove_all(data_folder(), ec);
  std::filesystem::create_directories(data_folder(), ec);
  if (ec) __builtin_trap();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) __builtin_trap();
}

}  // namespace halvora::fuzz
