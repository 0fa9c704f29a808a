#include "base/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace halvora {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this a buffer rarely holds two whole huge pages.
constexpr std::size_t kHugePageThreshold = std::size_t{4} << 20;

}  // namespace

void reserve_large(std::string& s, std::size_t capacity) {
  const bool fresh = s.capacity() < capacity;
  s.reserve(capacity);
  if (!fresh || capacity < kHugePageThreshold) return;
  // Only the whole huge pages inside the buffer; the advice is a hint, its failure changes nothing.
  const auto begin = reinterpret_cast<std::uintptr_t>(s.data());
  const auto first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const auto last = (begin + capacity) & ~(kHugePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace halvora
