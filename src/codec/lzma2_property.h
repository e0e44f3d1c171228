// The property byte in front of a kCodecLzma2 stream: the dictionary size,
// coded as an xz filter header codes it.
#pragma once

#include <cstdint>

#include "payload/format.h"

namespace selfpatch::codec {

inline constexpr uint8_t kMaxLzma2Property = 40;

// The dictionary size property stands for; false for a byte that is no
// LZMA2 property (above kMaxLzma2Property).
inline constexpr bool lzma2DictionarySize(uint8_t property, uint64_t& size) {
  if (property > kMaxLzma2Property) return false;
  size = property == kMaxLzma2Property ? uint64_t{0xFFFFFFFF}
                                       : uint64_t{2u | (property & 1u)} << (property / 2 + 11);
  return true;
}

// The dictionary of a kCodecLzma stream of decodedLength bytes: the length
// rounded up to a power of two, from 4 KiB to kMaxLzma2Dictionary.
inline constexpr uint64_t lzmaDictionarySize(uint64_t decodedLength) {
  uint64_t size = uint64_t{4} << 10;
  while (size < decodedLength && size < kMaxLzma2Dictionary) size <<= 1;
  return size;
}

// The smallest property whose dictionary holds size bytes.
inline constexpr uint8_t lzma2Property(uint64_t size) {
  uint8_t property = 0;
  for (uint64_t s = 0; property < kMaxLzma2Property && lzma2DictionarySize(property, s) && s < size;)
    ++property;
  return property;
}

}  // namespace selfpatch::codec
