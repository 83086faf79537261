// Helpers shared by the benchmarks.
#pragma once

#include <stddef.h>

#include <vector>

#include <bsp/types.h>

namespace bench {

// n bytes of a fixed, non-trivial pattern.
inline std::vector<u8> buffer(size_t n) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 131 + 7);
  return v;
}

}  // namespace bench
