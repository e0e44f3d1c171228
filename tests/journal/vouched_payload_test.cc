// The payload beneath a 1.1 run's streams: only bytes the digest vouched for
// reach them; a patch file that changes or fails under the run is told.
#include "payload/vouched_payload.h"

#include <gtest/gtest.h>

#include <cstring>

#include "journal/sim_disk.h"

namespace selfpatch::testing {
namespace {

struct Vouched {
  SimDisk disk;
  std::shared_ptr<SimFileState> state = std::make_shared<SimFileState>();
  VouchedPayload* payload = nullptr;
  std::unique_ptr<VouchedPayload> owner = std::make_unique<VouchedPayload>();

  // A file of size bytes whose range [begin, begin + length) is vouched for,
  // hashed in pieces of piece bytes.
  Vouched(int64_t size, int64_t begin, int64_t length, size_t piece) {
    Bytes bytes(static_cast<size_t>(size));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    state->durable = state->current = bytes;
    EXPECT_TRUE(owner->prepare(begin, static_cast<uint64_t>(length)));
    for (int64_t at = 0; at < length; at += static_cast<int64_t>(piece)) {
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece), length - at));
      owner->hashed(bytes.data() + begin + at, n);
    }
    owner->attach(std::make_unique<SimFile>(disk, state));
    payload = owner.get();
  }
  Bytes read(int64_t offset, size_t n) {
    Bytes out(n);
    int64_t got = payload->readAt(offset, out.data(), n);
    if (got != static_cast<int64_t>(n)) out.clear();
    return out;
  }
};

TEST(VouchedPayload, ReadsOfAnySizeGiveTheHashedBytes) {
  const int64_t begin = 1000, length = 5 * VouchedPayload::kPiece + 12345;
  // Hashed in pieces that end inside its pieces, in whole multiples of them
  // (as a run hashes), and all at once.
  for (size_t hashPiece : {size_t{100000}, static_cast<size_t>(4 * VouchedPayload::kPiece),
                           static_cast<size_t>(length)}) {
    SCOPED_TRACE(hashPiece);
    Vouched v(begin + length + 24, begin, length, hashPiece);
    Bytes all = v.state->current.bytes();
    // Reads across pieces, inside one, whole ones, alternating between two
    // places as two streams do, and outside the range.
    const std::pair<int64_t, size_t> reads[] = {
        {begin, 10},      {begin + 70000, 250000}, {begin + 10, 65536},       {begin + 3 * 65536, 65536},
        {begin + 11, 5},  {begin + 200000, 1},     {begin + length - 7, 7},   {begin + 12, 200000},
        {0, 1000},        {begin + length, 24},    {begin + 70000 + 250000, 4096}};
    for (auto [offset, n] : reads) {
      SCOPED_TRACE(offset);
      Bytes want(all.begin() + offset, all.begin() + offset + static_cast<int64_t>(n));
      EXPECT_EQ(v.read(offset, n), want);
    }
    EXPECT_FALSE(v.payload->changed());
    EXPECT_FALSE(v.payload->readFailed());
  }
}

TEST(VouchedPayload, AChangedOrShortenedFileIsToldNotRead) {
  const int64_t begin = 512, piece = VouchedPayload::kPiece, length = 3 * piece + 99;
  for (int64_t at : {int64_t{0}, piece + 5, length - 1}) {
    SCOPED_TRACE(at);
    Vouched v(begin + length + 24, begin, length, 4096);
    uint8_t byte = 0xA5;
    v.state->current.write(begin + at, &byte, 1);
    // The piece that changed is refused, read whole or in part.
    int64_t first = at / piece * piece;
    EXPECT_TRUE(v.read(begin + first, static_cast<size_t>(std::min(piece, length - first))).empty());
    EXPECT_TRUE(v.read(begin + at, 1).empty());
    EXPECT_TRUE(v.payload->changed());
    EXPECT_FALSE(v.payload->readFailed());
  }
  Vouched cut(begin + length + 24, begin, length, 4096);
  cut.state->current.resize(begin + length / 2);
  EXPECT_TRUE(cut.read(begin + length - 100, 100).empty());
  EXPECT_TRUE(cut.payload->changed());
}

}  // namespace
}  // namespace selfpatch::testing
