// Comparisons of byte ranges eight bytes at a time: the inner loops of the
// matcher and of the difference pass.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace selfpatch::creator {

// Index of the first differing byte in a word of a XOR b (which is non-zero).
inline size_t firstDifferingByte(uint64_t x) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(x)) >> 3;
  } else {
    return static_cast<size_t>(std::countl_zero(x)) >> 3;
  }
}

inline uint64_t loadWord(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Number of leading bytes in which a and b agree, at most n.
inline size_t commonPrefix(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = loadWord(a + i) ^ loadWord(b + i);
    if (x != 0) return i + firstDifferingByte(x);
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Number of leading zero bytes of a, at most n.
inline size_t zeroPrefix(const uint8_t* a, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = loadWord(a + i);
    if (x != 0) return i + firstDifferingByte(x);
  }
  while (i < n && a[i] == 0) ++i;
  return i;
}

// Number of trailing bytes in which the ranges ending at aEnd and bEnd agree, at most n.
inline size_t commonSuffix(const uint8_t* aEnd, const uint8_t* bEnd, size_t n) {
  size_t i = 0;
  while (i < n && aEnd[-1 - static_cast<ptrdiff_t>(i)] == bEnd[-1 - static_cast<ptrdiff_t>(i)]) ++i;
  return i;
}

}  // namespace selfpatch::creator
