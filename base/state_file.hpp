// Whole-file state on disk: the staged, synced, atomic writer, the process-wide lock that serialises
// every read-modify-write of one file, and the bounded reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvora {

// What failed while replacing a file, and the system's error text ("Permission denied (os error 13)").
struct ReplaceFileError {
  enum class Step { Folder, Link, Stage, Write, Rename };
  Step step = Step::Stage;
  std::string text;
};

// Writes `bytes` to a new staging file "<prefix><pid>-<nanos>-<n>.tmp" beside `target` (created 0600,
// never over an existing file), syncs it, renames it over `target` and syncs the folder; the target
// is never deleted first, so a crash leaves the old content or the new, whole. A missing folder is
// created 0700 with its parents. On failure the staging file is removed. A symbolic link in the
// target's place is refused (Step::Link, symbolic_link_text of the target), never replaced.
// After a write, staging files of the same prefix in the folder that a process left behind when
// it died while writing are removed (see remove_stale_staging_files).
Result<void, ReplaceFileError> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                        std::string_view staging_prefix = ".state-");

// replace_file_atomically for a JSON state file of the desktop data directory. Failure texts name
// `label`: "Cannot stage the {label}: ..." and "Cannot save the {label}: ...".
Status save_json_atomically(const std::filesystem::path& target, std::string_view bytes, std::string_view label);

// Held across a read-modify-write of `path` by every writer of that file in this process.
std::unique_lock<std::mutex> lock_state_file(const std::filesystem::path& path);

// How a writer names the staging files it puts beside its targets: `prefix`, then `fields` numbers
// of decimal digits joined by "-", then ".tmp"; the number at `pid_field` (counted from 0) is the
// writer's process id. replace_file_atomically's names are "<prefix><pid>-<nanos>-<n>.tmp".
struct StagingNames {
  std::string_view prefix;
  std::size_t fields = 3;
  std::size_t pid_field = 0;
};

// Removes the staging files named as `names` says in `folder` whose writer is gone: the process
// no longer exists, the file is a regular file of this account (links are neither followed nor
// removed) and it was last changed at least kStaleStagingAge ago. A staging file of a live process
// stays, even when its number may have been given to another process since; so does one of this
// process. Every writer that stages beside its target calls this at its writes, for its own names.
// Answers how many were removed.
inline constexpr std::chrono::seconds kStaleStagingAge{60};
std::size_t remove_stale_staging_files(const std::filesystem::path& folder, const StagingNames& names);
// The staging files of replace_file_atomically with `staging_prefix`.
std::size_t remove_stale_staging_files(const std::filesystem::path& folder, std::string_view staging_prefix);

// Counts the state-file writes of this process (readers that keep parsed content compare it).
std::uint64_t state_file_generation();

// "Permission denied (os error 13)"
std::string os_error_text(int error_number);

// A whole state file as found on disk: none there, its bytes, or something there that cannot be read.
struct StateFileBytes {
  enum class Kind { Missing, Read, Unreadable };
  Kind kind = Kind::Missing;
  std::string bytes;
  // Why an unreadable file could not be read, in words that follow "the file": "is larger than 65536
  // bytes", "is not a regular file", "cannot be read: Permission denied (os error 13)", "is a symbolic
  // link, which Halvora does not follow; ...".
  std::string problem;
};

// Reads `path` whole when it is a regular file of at most `max_bytes` (tested before reading). A
// symbolic link in its place is not followed: Unreadable, with the problem kSymbolicLinkWords.
StateFileBytes read_state_file(const std::filesystem::path& path, std::size_t max_bytes);

// Moves a state file that holds nothing usable out of the way, so that a write does not destroy it:
// renamed to "<name>.damaged-<seconds since the epoch>", with "-2", "-3", ... appended when that
// name is taken, never over an existing file. Answers the new path.
Result<std::filesystem::path> move_state_file_aside(const std::filesystem::path& path);

namespace state_file_detail {
// Test seam: called between the steps of a replacement (a crash test kills itself there).
enum class SaveStage { Staged, Renamed };
using SaveHook = void (*)(SaveStage);
void set_save_hook(SaveHook hook);
}  // namespace state_file_detail

}  // namespace halvora
