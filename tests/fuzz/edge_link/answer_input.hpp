// How the Edge-answer fuzz targets read their input: an even first byte makes the rest the body of a
// well-formed 200 answer, an odd one makes the rest the whole answer, head included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/support/loopback_server.hpp"

namespace halvora::fuzz {

inline std::string answer_from_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  return (data[0] & 1) ? std::string(rest) : http_answer(rest);
}

}  // namespace halvora::fuzz
