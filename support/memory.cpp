/*
 * Asks the fault seam before each malloc, calloc or realloc, so an armed fault looks like a full
 * heap.
 */
#include "support/memory.h"

#include <cstdlib>

#include "support/faults.h"

namespace purlex {

using faults::Call;

void* MemAlloc(std::size_t n) {
  if (faults::internal::Hit(Call::kAlloc)) return nullptr;
  return std::malloc(n ? n : 1);
}

void* MemCalloc(std::size_t n) {
  if (faults::internal::Hit(Call::kAlloc)) return nullptr;
  return std::calloc(1, n ? n : 1);
}

void* MemRealloc(void* p, std::size_t n) {
  // A refusal leaves p valid and still owned by the caller.
  if (faults::internal::Hit(Call::kAlloc)) return nullptr;
  return std::realloc(p, n ? n : 1);
}

void MemFree(void* p) noexcept { std::free(p); }

}  // namespace purlex
