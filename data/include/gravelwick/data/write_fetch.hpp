#pragma once
// Fetching a cache line for writing ahead of the stores that will fill it.
// A line another core read or wrote last sits in that core's cache; a plain
// load or store to it waits for the line to be handed over (and a load
// followed by a store to a shared line waits twice). Fetching it for writing
// a little ahead takes it over while the loop works on earlier entries.

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace gravelwick_data {

// Whether the processor can fetch a line for writing: x86 PREFETCHW, which
// the extended CPUID leaf reports in bit 8 of ECX (read directly, as not
// every compiler's __builtin_cpu_supports knows the feature).
inline bool can_fetch_for_write() {
#if defined(__x86_64__)
  static const bool supported = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 8)) != 0;
  }();
  return supported;
#else
  return false;
#endif
}

// Fetches the line holding `address` for writing. Only where
// can_fetch_for_write holds; a fetch never faults, whatever the address.
inline void fetch_line_for_write([[maybe_unused]] const void* address) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#endif
}

}  // namespace gravelwick_data
