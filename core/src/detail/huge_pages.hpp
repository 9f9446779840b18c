#pragma once
// Storage for large arrays that are read at scattered places (a row's bins
// or gradient picked by a sorted or sampled row list): from a few huge pages'
// worth of bytes on, a block is aligned to a huge page and asks the system
// to back it with huge pages (one TLB entry per 2 MiB instead of per 4 KiB)
// where it offers them. The advice changes nothing but speed.
#include <cstddef>
#include <memory>
#include <type_traits>

namespace gravelwick_core::detail {

// `bytes` of storage aligned to at least `alignment` (a power of two); its
// contents are left as they are.
void* allocate_scattered(std::size_t bytes, std::size_t alignment);
// Frees what allocate_scattered returned for the same size and alignment.
void deallocate_scattered(void* p, std::size_t bytes, std::size_t alignment) noexcept;

template <typename T>
struct ScatteredDeleter {
  std::size_t count = 0;
  void operator()(T* p) const noexcept { deallocate_scattered(p, count * sizeof(T), alignof(T)); }
};
template <typename T>
using ScatteredArray = std::unique_ptr<T[], ScatteredDeleter<T>>;

// `count` elements left uninitialised, for arrays whose every element is
// written before it is read.
template <typename T>
ScatteredArray<T> make_scattered_array_for_overwrite(std::size_t count) {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  return ScatteredArray<T>(static_cast<T*>(allocate_scattered(count * sizeof(T), alignof(T))),
                           ScatteredDeleter<T>{count});
}

}  // namespace gravelwick_core::detail
