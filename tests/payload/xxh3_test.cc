// The digests through payload/xxh3.h (AVX2 code for large pieces where the
// processor has it) equal xxHash's own one-shot digests of the same bytes,
// however the bytes are cut into updates.
#include "payload/xxh3.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace selfpatch {
namespace {

std::vector<uint8_t> randomBytes(size_t n) {
  std::mt19937_64 random(1234);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

TEST(Xxh3Test, PiecewiseDigestsEqualOneShotDigests) {
  const std::vector<uint8_t> bytes = randomBytes(size_t{3} << 20);
  const XXH128_hash_t whole = XXH3_128bits(bytes.data(), bytes.size());
  // Pieces below, at and above the size from which the vector code runs,
  // and pieces that leave the state's buffer part full.
  for (size_t piece : {size_t{1000}, kXxh3VectorFrom - 1, kXxh3VectorFrom, size_t{65536}, size_t{262144} + 7,
                       bytes.size()}) {
    XXH3_state_t state;
    XXH3_128bits_reset(&state);
    for (size_t at = 0; at < bytes.size(); at += piece) {
      xxh3Update128(&state, bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    EXPECT_TRUE(XXH128_isEqual(XXH3_128bits_digest(&state), whole)) << "pieces of " << piece << " bytes";
  }
  for (size_t n : {size_t{0}, size_t{17}, kXxh3VectorFrom - 1, kXxh3VectorFrom, size_t{65536},
                   size_t{65536} + 3, bytes.size()}) {
    EXPECT_EQ(xxh3Hash64(bytes.data(), n), XXH3_64bits(bytes.data(), n)) << n << " bytes";
  }
}

}  // namespace
}  // namespace selfpatch
