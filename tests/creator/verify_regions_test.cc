// Verification regions, over every kind of edit: inside NEW, over changed
// bytes, with NEW's digest, spread out, and none where nothing inside NEW
// tells it from OLD.
#include "creator/verify_regions.h"

#include <gtest/gtest.h>

#include <cstring>

#include "pair_generator.h"
#include "platform/sha256.h"

namespace selfpatch::creator::testing {
namespace {

bool changedAt(const Bytes& oldData, const Bytes& newData, uint64_t i) {
  return i >= oldData.size() || oldData[i] != newData[i];
}

void expectGoodRegions(const FilePair& pair) {
  SCOPED_TRACE(pair.name);
  const Bytes& o = pair.oldData;
  const Bytes& n = pair.newData;
  auto records = chooseVerifyRegions(o, n);
  bool anyChange = false;
  for (uint64_t i = 0; i < n.size() && !anyChange; ++i) anyChange = changedAt(o, n, i);
  EXPECT_EQ(records.empty(), !anyChange);
  EXPECT_LE(records.size(), kMaxRegions);
  uint64_t previousEnd = 0;
  for (const VerifyRecord& r : records) {
    EXPECT_EQ(r.length, std::min<uint64_t>(kRegionLength, n.size()));
    ASSERT_LE(r.offset + r.length, n.size());
    EXPECT_GE(r.offset, previousEnd);
    previousEnd = r.offset + r.length;
    auto digest = platform::sha256(n.data() + r.offset, r.length);
    EXPECT_EQ(std::memcmp(digest.data(), r.digest, kDigestSize), 0);
    bool holdsChange = false;
    for (uint64_t i = r.offset; i < r.offset + r.length; ++i) holdsChange = holdsChange || changedAt(o, n, i);
    EXPECT_TRUE(holdsChange) << "region at " << r.offset;
  }
}

TEST(VerifyRegionsTest, EveryKindOfEdit) {
  for (const FilePair& pair : editKinds(2)) expectGoodRegions(pair);
  for (uint64_t seed = 1; seed <= 100; ++seed) expectGoodRegions(randomPair(seed, 20000));
}

TEST(VerifyRegionsTest, SpreadOverTheFile) {
  std::mt19937_64 rng(5);
  Bytes o = randomBytes(rng, 100000);
  Bytes n = o;
  for (uint64_t at : {100u, 30000u, 50000u, 70000u, 99990u}) n[at] ^= 1;
  auto records = chooseVerifyRegions(o, n);
  ASSERT_EQ(records.size(), 5u);
  // One per fifth of the file, each over the change in it.
  const uint64_t changes[] = {100, 30000, 50000, 70000, 99990};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_LE(records[i].offset, changes[i]);
    EXPECT_GT(records[i].offset + records[i].length, changes[i]);
  }
  // A change in one fifth only: one region.
  Bytes one = o;
  one[45000] ^= 1;
  EXPECT_EQ(chooseVerifyRegions(o, one).size(), 1u);
}

}  // namespace
}  // namespace selfpatch::creator::testing
