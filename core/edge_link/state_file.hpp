// Whole-file JSON state in the desktop data directory: the staged, synced, atomic writer and the
// process-wide lock that serialises every read-modify-write of one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvora::core::edge_link {

// Writes `bytes` to a staging file beside `target`, syncs it, renames it over `target` and syncs the
// directory; the target is never deleted first, so a crash leaves the old or the new content.
// Failure texts name `label`: "Cannot stage the {label}: ..." and "Cannot save the {label}: ...".
Status save_json_atomically(const std::filesystem::path& target, std::string_view bytes, std::string_view label);

// Held across a read-modify-write of `path` by every writer of that file in this process.
std::unique_lock<std::mutex> lock_state_file(const std::filesystem::path& path);

// Counts the state-file writes of this process (readers that keep parsed content compare it).
std::uint64_t state_file_generation();

// "Permission denied (os error 13)"
std::string os_error_text(int error_number);

namespace detail {
// Test seam: called between the steps of save_json_atomically (a crash test kills itself there).
enum class SaveStage { Staged, Renamed };
using SaveHook = void (*)(SaveStage);
void set_save_hook(SaveHook hook);
}  // namespace detail

}  // namespace halvora::core::edge_link
