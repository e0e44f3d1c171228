// Moves through the 1 MiB work buffer: overlap in both directions, growth,
// and the position the last chunk leaves.
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace selfpatch::testing {
namespace {

constexpr uint64_t kMiB = 1 << 20;

using MoveTest = EngineTest;

// The result of copying length bytes through a separate buffer; bytes past
// the end of the file read as zero and the file grows to hold the destination.
Bytes modelMove(Bytes bytes, uint64_t source, uint64_t destination, uint64_t length) {
  Bytes copy(length, 0);
  for (uint64_t i = 0; i < length && source + i < bytes.size(); ++i) copy[i] = bytes[source + i];
  if (bytes.size() < destination + length) bytes.resize(destination + length, 0);
  std::copy(copy.begin(), copy.end(), bytes.begin() + static_cast<long>(destination));
  return bytes;
}

TEST_F(MoveTest, OverlappingMovesMatchACopyThroughABuffer) {
  struct Case {
    uint64_t source, destination, length;
    uint64_t markerAt;  // where a following relative write lands
  } cases[] = {
      {0, 1000, 3 * kMiB, 1000 + kMiB},                  // backward, shift below a chunk
      {0, kMiB, 3 * kMiB, 2 * kMiB},                     // backward, shift of one chunk
      {0, kMiB + 4096, 3 * kMiB, 2 * kMiB + 4096},       // backward, shift above a chunk
      {1000, 0, 3 * kMiB, 3 * kMiB},                     // forward, shift below a chunk
      {kMiB, 0, 3 * kMiB, 3 * kMiB},                     // forward, shift of one chunk
      {kMiB + 4096, 0, 3 * kMiB, 3 * kMiB},              // forward, shift above a chunk
      {100, 200, 5 * kMiB / 2, 200 + kMiB / 2},          // 2.5 MiB backward: lowest chunk last
      {200, 100, 5 * kMiB / 2, 100 + 5 * kMiB / 2},      // 2.5 MiB forward
      {3 * kMiB, 3 * kMiB + 777, kMiB, 4 * kMiB + 777},  // backward, grows the file
      {4 * kMiB - 10, 7 * kMiB, 2 * kMiB,
       7 * kMiB + kMiB},          // highest chunk's destination starts past the end
      {5 * kMiB, 0, 1000, 1000},  // source wholly past the end: zeros
  };
  const Bytes original = patternBytes(4 * kMiB + 123, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source << " -> " << c.destination << " x " << c.length);
    setTarget(original);
    ASSERT_TRUE(
        apply(PayloadBuilder().move(c.source, c.destination, c.length).writeRelative(0, {0xEE}).end()));
    Bytes expected = modelMove(original, c.source, c.destination, c.length);
    if (expected.size() <= c.markerAt) expected.resize(c.markerAt + 1, 0);
    expected[c.markerAt] = 0xEE;
    Bytes actual = targetBytes();
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected);
  }
}

TEST_F(MoveTest, ForwardMoveInsideTheFileKeepsTheSize) {
  const Bytes original = patternBytes(3 * kMiB, 8);
  setTarget(original);
  ASSERT_TRUE(apply(PayloadBuilder().move(kMiB, 10, 2 * kMiB).end()));
  EXPECT_EQ(targetBytes(), modelMove(original, kMiB, 10, 2 * kMiB));
}

}  // namespace
}  // namespace selfpatch::testing
