// Buffers for large bodies that are written once from the front (an HTTP answer, its base64 text).
#pragma once

#include <cstddef>
#include <string>

namespace halvora {

// Reserves room for `capacity` bytes in `s`. A large reservation asks the kernel for huge pages
// where it offers them on request: the first write into fresh memory then costs one page fault per
// 2 MiB instead of one per 4 KiB, which on virtual machines is most of the time a large answer takes.
void reserve_large(std::string& s, std::size_t capacity);

}  // namespace halvora
