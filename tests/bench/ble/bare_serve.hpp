// The line protocol of the BLE floors: every non-blank line on standard input is answered by one
// compact JSON line on standard output, the handler's, or {"ok":false,"error":TEXT} when it throws.
// A floor that cannot start (no bus, bad arguments) says why on standard error and exits 1.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace halvora::bench::bare {

using LineHandler = std::function<std::string(const std::string& line)>;

// `start` builds the floor and returns its handler.
inline int serve_lines(const char* name, const std::function<LineHandler()>& start) {
  LineHandler handle;
  try {
    handle = start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string answer;
    try {
      answer = handle(line);
    } catch (const std::exception& e) {
      answer = nlohmann::json{{"ok", false}, {"error", e.what()}}.dump(-1, ' ', false,
                                                                        nlohmann::json::error_handler_t::replace);
    }
    answer.push_back('\n');
    std::fputs(answer.c_str(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace halvora::bench::bare
