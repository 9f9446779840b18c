/*
 * Allocates and frees raw memory blocks. Blocks of 4 MiB and up are aligned to 2 MiB and, where
 * madvise offers it, marked for huge pages. Freeing recomputes the alignment from the size, so it
 * needs the same bytes and alignment as the allocation.
 */
#include "detail/huge_pages.hpp"

#include <algorithm>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace gravelwick_core::detail {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Blocks from this size on are aligned to huge pages.
constexpr std::size_t kHugeFrom = 2 * kHugePage;

std::align_val_t alignment_of(std::size_t bytes, std::size_t alignment) {
  return std::align_val_t{bytes >= kHugeFrom ? kHugePage : std::max(alignment, alignof(std::max_align_t))};
}

}  // namespace

void* allocate_scattered(std::size_t bytes, std::size_t alignment) {
  void* p = ::operator new(bytes, alignment_of(bytes, alignment));
#if defined(MADV_HUGEPAGE)
  // Rounds the length down to whole huge pages: a 5 MiB block advises 4 MiB. The result is dropped
  // because the call is only a hint.
  if (bytes >= kHugeFrom) static_cast<void>(::madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE));
#endif
  return p;
}

void deallocate_scattered(void* p, std::size_t bytes, std::size_t alignment) noexcept {
  ::operator delete(p, alignment_of(bytes, alignment));
}

}  // namespace gravelwick_core::detail
