// xxHash's declarations, for the digests and checksums of format 1.1 and the
// journal. Its code is compiled once, in payload/xxh3.cc, rather than inlined
// into every file that hashes (each inlined copy of XXH3 costs the applier
// several KB).
#pragma once

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstddef>
#include <cstdint>

namespace selfpatch {

// XXH3_128bits_update and XXH3_64bits for the bulk of a file's bytes: on
// x86-64 Linux, pieces of kXxh3VectorFrom bytes or more go through AVX2 code
// where the processor has it (payload/xxh3_avx2.cc); the digests are the same.
inline constexpr size_t kXxh3VectorFrom = 4096;
void xxh3Update128(XXH3_state_t* state, const void* data, size_t n);
uint64_t xxh3Hash64(const void* data, size_t n);

}  // namespace selfpatch
