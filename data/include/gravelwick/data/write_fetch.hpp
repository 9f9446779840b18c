#pragma once
// Fetching a cache line for writing ahead of the stores that will fill it.
// A line another core read or wrote last sits in that core's cache; a plain
// load or store to it waits for the line to be handed over (and a load
// followed by a store to a shared line waits twice). Fetching it for writing
// a little ahead takes it over while the loop works on earlier entries.

namespace gravelwick_data {

// Whether the processor can fetch a line for writing (x86 PREFETCHW).
inline bool can_fetch_for_write() {
#if defined(__x86_64__)
  static const bool supported = __builtin_cpu_supports("prfchw");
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
