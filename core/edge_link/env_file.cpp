// ".env" parsing: split, trim, split again.
#include "core/edge_link/env_file.hpp"

#include "core/edge_link/unicode_space.hpp"

namespace halvora::core::edge_link {

std::map<std::string, std::string> parse_env_file(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  // With `<=`, an empty text or one ending in LF gives one last empty line, which is skipped;
  // otherwise `start` ends at size + 1 and stops the loop.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = trim_unicode_space(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // "A = 1=2" stores "1=2" under "A"; quotes stay part of the value.
    out.insert_or_assign(std::string(trim_unicode_space(line.substr(0, eq))),
                         std::string(trim_unicode_space(line.substr(eq + 1))));
  }
  return out;
}

}  // namespace halvora::core::edge_link
