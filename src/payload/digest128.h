// XXH3-128, the digest of format 1.1: incremental, and given in its canonical
// (big-endian) byte order as the payload stores it. xxHash's code is compiled
// into the applier (payload/xxh3.cc), so it links no library for it on any
// system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "payload/xxh3.h"

namespace selfpatch {

using Digest128 = std::array<uint8_t, 16>;

class Digest128Hash {
 public:
  Digest128Hash() { XXH3_128bits_reset(&state_); }
  Digest128Hash(const Digest128Hash&) = delete;
  Digest128Hash& operator=(const Digest128Hash&) = delete;

  void update(const void* data, size_t n) { xxh3Update128(&state_, data, n); }
  Digest128 finish() const {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state_));
    Digest128 out;
    std::memcpy(out.data(), canonical.digest, out.size());
    return out;
  }

 private:
  XXH3_state_t state_;
};

// One-shot digest of a memory block.
inline Digest128 digest128(const void* data, size_t n) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(data, n));
  Digest128 out;
  std::memcpy(out.data(), canonical.digest, out.size());
  return out;
}

}  // namespace selfpatch
