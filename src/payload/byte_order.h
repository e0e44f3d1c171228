// Little-endian loads, as every integer of the payload is stored.
#pragma once

#include <cstdint>

namespace selfpatch {

inline uint64_t loadLittleEndian(const uint8_t* bytes, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = width; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

inline uint64_t loadU64(const uint8_t* bytes) { return loadLittleEndian(bytes, 8); }
inline uint32_t loadU32(const uint8_t* bytes) { return static_cast<uint32_t>(loadLittleEndian(bytes, 4)); }

}  // namespace selfpatch
