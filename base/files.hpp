// Whole-file reads under a size limit that is checked before anything is read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace halvora {

inline constexpr const char* kNotRegularFileText = "not a regular file";

// The file's bytes, or the system's error text ("No such file or directory", "Is a directory"),
// "not a regular file" (a named pipe, socket or device in its place: refused without waiting on
// it), or "file is larger than N bytes".
Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes);

// Like read_file_limited, and the bytes must be valid UTF-8 ("stream did not contain valid UTF-8").
Result<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes);

bool is_valid_utf8(std::string_view bytes);

// Creates the folder and its missing ancestors readable by the owner alone (0700): they hold state,
// caches and locks of this account. Folders that exist keep their mode. The system's error, if any.
std::error_code create_private_directories(const std::filesystem::path& path);

}  // namespace halvora
