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

// Files of the data folder are never reached through a symbolic link: a link planted there could
// make a read show another file, or a create make a file outside the folder. These words follow
// the file's path or "the file".
inline constexpr const char* kSymbolicLinkWords =
    "is a symbolic link, which Halvora does not follow; put the file itself in its place, or remove the link, "
    "and try again";

// "the file is a symbolic link, which Halvora does not follow; ..."
std::string symbolic_link_text();
// "{path} is a symbolic link, which Halvora does not follow; ..."
std::string symbolic_link_text(const std::filesystem::path& path);

// Whether a read or an open may go through a symbolic link in the file's place.
enum class Links { Follow, Refuse };

// open(2) with O_NOFOLLOW and O_CLOEXEC added: -1 with errno set when it fails.
int open_no_follow(const std::filesystem::path& path, int flags, unsigned mode = 0);

// True when an open with O_NOFOLLOW failed with `error` because the path's last part is a link
// (ELOOP can also mean too many links on the way to it).
bool failed_on_link(const std::filesystem::path& path, int error);

// The file's bytes, or the system's error text ("No such file or directory", "Is a directory"),
// "not a regular file" (a named pipe, socket or device in its place: refused without waiting on
// it), or "file is larger than N bytes". With Links::Refuse, a symbolic link in the file's place
// is not followed and fails with symbolic_link_text().
Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes,
                                      Links links = Links::Follow);

// Like read_file_limited, and the bytes must be valid UTF-8 ("stream did not contain valid UTF-8").
Result<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes,
                                   Links links = Links::Follow);

bool is_valid_utf8(std::string_view bytes);

// Creates the folder and its missing ancestors readable by the owner alone (0700): they hold state,
// caches and locks of this account. Folders that exist keep their mode. The system's error, if any.
std::error_code create_private_directories(const std::filesystem::path& path);

}  // namespace halvora
