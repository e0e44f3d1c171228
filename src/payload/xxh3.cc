// The one copy of xxHash's code in the applier (payload/xxh3.h includes
// xxhash.h, here with its implementation).
#define XXH_STATIC_LINKING_ONLY
#define XXH_IMPLEMENTATION
#include "payload/xxh3.h"

#ifdef SELFPATCH_XXH3_AVX2
#include <cpuid.h>

namespace selfpatch::avx2 {
void xxh3Update128(void* state, const void* data, size_t n);
uint64_t xxh3Hash64(const void* data, size_t n);
}  // namespace selfpatch::avx2
#endif

namespace selfpatch {

namespace {

#ifdef SELFPATCH_XXH3_AVX2
// Asked once: whether the processor has AVX2 and the system saves the AVX
// registers (XCR0's SSE and AVX state bits). Asked here rather than through
// the compiler's __builtin_cpu_supports, whose runtime part is 5.5 KB.
bool haveAvx2() {
  static const bool have = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
  }();
  return have;
}
#endif

}  // namespace

void xxh3Update128(XXH3_state_t* state, const void* data, size_t n) {
#ifdef SELFPATCH_XXH3_AVX2
  if (n >= kXxh3VectorFrom && haveAvx2()) return avx2::xxh3Update128(state, data, n);
#endif
  XXH3_128bits_update(state, data, n);
}

uint64_t xxh3Hash64(const void* data, size_t n) {
#ifdef SELFPATCH_XXH3_AVX2
  if (n >= kXxh3VectorFrom && haveAvx2()) return avx2::xxh3Hash64(data, n);
#endif
  return XXH3_64bits(data, n);
}

}  // namespace selfpatch
