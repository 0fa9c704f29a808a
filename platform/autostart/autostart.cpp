// XDG autostart entries.
#include "platform/autostart/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/files.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "platform/paths/data_dir.hpp"

namespace halvora::platform {

namespace {

constexpr std::size_t kEntryMaxBytes = 64 * 1024;

// A character outside this set makes desktop_exec_argument quote the whole argument; '%' is left
// out so that it reaches the doubling there.
bool plain_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./=:+,@").find(c) != std::string_view::npos;
}

// The [Desktop Entry] group's key=value lines (the last of a repeated key wins).
std::vector<std::pair<std::string, std::string>> entry_keys(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trim_ascii_space(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      // Another group's header ends the reading, so an Exec line under a different group is not
      // taken for the entry's own.
      in_group = t == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    // Splits at the first '=' only: "Exec=app --mode=tray" gives the key "Exec" and the value "app
    // --mode=tray".
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(trim_ascii_space(t.substr(0, eq)), trim_ascii_space(t.substr(eq + 1)));
  }
  return out;
}

// An absent key and an empty value both give empty text.
std::string key_value(const std::string& text, const std::string& key) {
  std::string v;
  for (const auto& [k, val] : entry_keys(text))
    if (k == key) v = val;
  return v;
}

// A failed read becomes empty text, which the callers below treat like an entry without keys.
std::string read_entry(const std::string& id) {
  auto path = autostart_entry_path(id);
  if (!path) return {};
  auto text = read_file_limited(*path, kEntryMaxBytes);
  return text ? *text : std::string();
}

// Undoes the file-format escapes of a string value ("\\s", "\\n", "\\t", "\\r", "\\\\").
std::string unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept; before an unlisted character
    // it is dropped and the character stays.
    if (v[i] == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      out.push_back(n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

}  // namespace

Result<std::filesystem::path> autostart_dir() {
  if (auto base = absolute_env_path("XDG_CONFIG_HOME")) return *base / "autostart";
  if (auto home = home_dir()) return *home / ".config" / "autostart";
  return fail("Cannot locate the autostart folder");
}

Result<std::filesystem::path> autostart_entry_path(const std::string& id) {
  auto dir = autostart_dir();
  if (!dir) return dir;
  return *dir / (id + ".desktop");
}

bool autostart_entry_exists(const std::string& id) {
  auto path = autostart_entry_path(id);
  struct stat st {};
  // lstat looks at a link itself instead of its target, so a link to a regular file is refused.
  return path && ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool autostart_entry_disabled(const std::string& id) {
  const std::string text = read_entry(id);
  if (text.empty()) return false;
  return key_value(text, "Hidden") == "true" || key_value(text, "X-GNOME-Autostart-enabled") == "false";
}

std::string desktop_exec_argument(std::string_view arg, bool always) {
  // An empty argument is never plain: it is written as a pair of quotes, since it would otherwise
  // vanish between the spaces.
  bool plain = !always && !arg.empty();
  for (char c : arg) plain = plain && plain_word_char(c);
  if (plain) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      // Quoting level: a backslash before the four reserved characters; then the string level
      // doubles every backslash.
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      // One backslash becomes four: unescape_value makes them two, and the quoted loop in
      // autostart_entry_program makes those one.
      case '\\': out += "\\\\\\\\"; break;
      // Only the string level applies here; a raw line feed would end the Exec line.
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;
      default: out.push_back(c);
    }
  }
  out += "\"";
  return out;
}

std::string render_autostart_entry(const AutostartEntry& e) {
  std::string exec;
  for (std::size_t i = 0; i < e.command.size(); ++i) {
    if (i > 0) exec += ' ';
    // The program is quoted even when plain, arguments only when needed: "/opt/app" with --tray
    // gives Exec="/opt/app" --tray.
    exec += desktop_exec_argument(e.command[i], i == 0);
  }
  std::string out = "[Desktop Entry]\nType=Application\n";
  out += "Name=" + e.name + "\n";
  if (!e.comment.empty()) out += "Comment=" + e.comment + "\n";
  out += "Exec=" + exec + "\n";
  out += "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  return out;
}

// The old entry is replaced, not merged, so writing also switches a disabled entry back on.
Status write_autostart_entry(const std::string& id, const AutostartEntry& entry) {
  auto path = autostart_entry_path(id);
  if (!path) return fail(path.error());
  if (auto ok = replace_file_atomically(*path, render_autostart_entry(entry), ".autostart-"); !ok)
    return fail("Cannot write " + path->string() + ": " + ok.error().text);
  return {};
}

Status delete_autostart_entry(const std::string& id) {
  auto path = autostart_entry_path(id);
  // Without a known folder there is no entry to remove, which counts as success.
  if (!path) return {};
  if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return fail("Cannot remove " + path->string() + ": " + os_error_text(errno));
  return {};
}

std::string autostart_entry_program(const std::string& id) {
  const std::string exec = key_value(read_entry(id), "Exec");
  // The file-format escapes must go first, in the reverse of the order in which
  // desktop_exec_argument applies them; the quoting is undone after that.
  const std::string v = unescape_value(exec);
  std::string out;
  std::size_t i = 0;
  if (!v.empty() && v[0] == '"') {
    for (i = 1; i < v.size() && v[i] != '"'; ++i) {
      // Steps over the backslash and takes the next character as it is, so an escaped quote does
      // not end the program path.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  while (i < v.size() && v[i] != ' ') out.push_back(v[i++]);
  return out;
}

}  // namespace halvora::platform
