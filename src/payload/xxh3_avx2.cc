// XXH3 over AVX2 registers (four times the speed of the SSE2 code on large
// inputs), for processors that have them: compiled for AVX2 on its own and
// called only after payload/xxh3.cc has asked the processor. The same
// digests as the SSE2 code, and the same state layout (one header).
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

#include <cstddef>
#include <cstdint>

namespace selfpatch::avx2 {

void xxh3Update128(void* state, const void* data, size_t n) {
  XXH3_128bits_update(static_cast<XXH3_state_t*>(state), data, n);
}

uint64_t xxh3Hash64(const void* data, size_t n) { return XXH3_64bits(data, n); }

}  // namespace selfpatch::avx2
