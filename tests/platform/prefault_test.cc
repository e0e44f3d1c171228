// platform::prefault gives pages their memory ahead of use: whatever the
// range (unaligned ends, less than a page, empty), the bytes in it and
// around it stay as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/platform.h"

namespace selfpatch::platform {
namespace {

TEST(Prefault, LeavesEveryByteAsItWas) {
  constexpr size_t kSize = size_t{3} << 20;
  std::unique_ptr<uint8_t[]> area(new uint8_t[kSize]);
  for (size_t i = 0; i < kSize; ++i) area[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  struct Case {
    size_t offset, size;
  };
  for (Case c : std::vector<Case>{{0, kSize}, {1, kSize - 1}, {4095, 8194}, {5000, 100}, {12288, 4096},
                                  {100, 0}, {kSize - 10, 10}}) {
    prefault(area.get() + c.offset, c.size);
  }
  for (size_t i = 0; i < kSize; ++i) {
    ASSERT_EQ(area[i], static_cast<uint8_t>(i * 7 + (i >> 12))) << "byte " << i;
  }
  // Fresh zeroed memory stays zero, and takes writes as before.
  std::unique_ptr<uint8_t, decltype(&std::free)> fresh(static_cast<uint8_t*>(std::calloc(kSize, 1)), &std::free);
  ASSERT_TRUE(fresh);
  prefault(fresh.get() + 3, kSize - 3);
  for (size_t i = 0; i < kSize; i += 997) ASSERT_EQ(fresh.get()[i], 0) << "byte " << i;
  fresh.get()[kSize - 1] = 1;
  EXPECT_EQ(fresh.get()[kSize - 1], 1);
}

}  // namespace
}  // namespace selfpatch::platform
