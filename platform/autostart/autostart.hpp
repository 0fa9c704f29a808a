// Programs started at login: XDG autostart entries ("<id>.desktop" in $XDG_CONFIG_HOME/autostart).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvora::platform {

// $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart. Fails with "Cannot locate the autostart
// folder" when neither is known.
Result<std::filesystem::path> autostart_dir();

// "<dir>/<id>.desktop"
Result<std::filesystem::path> autostart_entry_path(const std::string& id);

// Whether the entry exists as a regular file (a link or folder in its place does not count).
bool autostart_entry_exists(const std::string& id);

// Whether the person switched the entry off: "Hidden=true" or "X-GNOME-Autostart-enabled=false" in
// its [Desktop Entry] group. A missing or unreadable entry is not disabled.
bool autostart_entry_disabled(const std::string& id);

struct AutostartEntry {
  std::string name;                  // Name=
  std::string comment;               // Comment=
  std::vector<std::string> command;  // program path, then its arguments
};

// The text of a desktop entry for `entry`.
std::string render_autostart_entry(const AutostartEntry& entry);

// One Exec= argument, quoted by the Desktop Entry rules: double quotes, a backslash before '"', '`',
// '$' and '\', then the value escapes of the file format ("\\" for a backslash, "\n" for a line
// feed), and "%%" for '%'. Plain words (letters, digits, "-_./=:+,@") stay unquoted unless `always`.
std::string desktop_exec_argument(std::string_view arg, bool always = false);

// Writes the entry whole (staging file, sync, rename), creating the folder. "Cannot write {path}: {error}".
Status write_autostart_entry(const std::string& id, const AutostartEntry& entry);

// Removes the entry; a missing one is no error. "Cannot remove {path}: {error}".
Status delete_autostart_entry(const std::string& id);

// The first argument of the entry's Exec= line, unquoted; empty when there is none.
std::string autostart_entry_program(const std::string& id);

}  // namespace halvora::platform
