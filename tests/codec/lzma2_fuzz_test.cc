// Seeded random damage to LZMA2 and LZMA streams: changed, inserted and dropped bytes,
// cut streams and wrong lengths, read in random pieces. The source must
// either deliver bytes or fail, and once failed keep failing; it never reads
// outside its stored range (the bytes around it are 0xEE) and never crashes
// (run this under AddressSanitizer too).
#include <gtest/gtest.h>

#include <random>

#include "creator/stream_encoder.h"
#include "lzma2_stream_file.h"

namespace selfpatch::testing {
namespace {

using codec::Lzma2Source;

Bytes sampleStream(std::mt19937& random) {
  // Mostly repeated words with some noise: compresses into matches, literals
  // and several chunks.
  size_t n = 1 + random() % 40000;
  Bytes bytes;
  while (bytes.size() < n) {
    if (random() % 8 == 0) {
      bytes.push_back(static_cast<uint8_t>(random()));
    } else {
      uint32_t word = random() % 64;
      for (int i = 0; i < 6; ++i) bytes.push_back(static_cast<uint8_t>(word * 7 + i));
    }
  }
  bytes.resize(n);
  return bytes;
}

void damage(Bytes& stored, std::mt19937& random) {
  switch (random() % 5) {
    case 0:  // change a few bytes (the property byte stays: its own test covers it)
      for (uint32_t k = 1 + random() % 4; k > 0 && stored.size() > 1; --k) {
        stored[1 + random() % (stored.size() - 1)] ^= static_cast<uint8_t>(1 + random() % 255);
      }
      break;
    case 1:  // cut it
      stored.resize(random() % stored.size());
      break;
    case 2:  // insert bytes
      stored.insert(stored.begin() + 1 + random() % stored.size(), 1 + random() % 16,
                    static_cast<uint8_t>(random()));
      break;
    case 3:  // drop bytes
      if (stored.size() > 2) {
        size_t at = 1 + random() % (stored.size() - 1);
        stored.erase(stored.begin() + at, stored.begin() + std::min(stored.size(), at + 1 + random() % 16));
      }
      break;
    case 4:  // random bytes after the property byte
      for (size_t i = 1 + random() % stored.size(); i < stored.size(); ++i)
        stored[i] = static_cast<uint8_t>(random());
      break;
  }
}

// codec: kCodecLzma2 or kCodecLzma (Lzma2Source decodes both).
void fuzz(uint8_t codec) {
  std::mt19937 random(20261216 + codec);
  int failed = 0;
  const int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Bytes decoded = sampleStream(random);
    Bytes stored;
    ASSERT_TRUE(codec == kCodecLzma ? creator::compressLzma(decoded, 3, stored)
                                    : creator::compressLzma2(decoded, creator::StreamKind::kData, stored));
    bool intact = random() % 6 == 0;
    uint64_t declared = decoded.size();
    if (!intact) {
      if (random() % 4 == 0) {
        declared = random() % 2 ? declared + 1 + random() % 100 : random() % declared;
      } else {
        damage(stored, random);
      }
    }
    Lzma2StreamFile file(stored);
    Lzma2Source source;
    Outcome open = codec == kCodecLzma ? file.openLzma(source, declared) : file.open(source, declared);
    if (!open.ok()) {
      EXPECT_FALSE(intact);
      ++failed;
      continue;
    }
    Bytes out(declared);
    bool ok = true;
    for (uint64_t at = 0; at < declared && ok;) {
      size_t n =
          static_cast<size_t>(std::min<uint64_t>(declared - at, 1 + random() % (random() % 2 ? 9 : 20000)));
      ok = source.read(out.data() + at, n);
      at += n;
    }
    if (intact) {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(out == decoded);
      EXPECT_TRUE(source.atEnd());
    } else if (!ok) {
      ++failed;
      EXPECT_FALSE(source.atEnd());
      uint8_t byte;
      EXPECT_FALSE(source.read(&byte, 1)) << "a failed source reads again";
    }
  }
  // Neither carries a check of its own (the payload digest is the check), so
  // some damage decodes; most does not.
  EXPECT_GT(failed, kRounds / 2);
}

TEST(Lzma2SourceFuzz, DamagedStreamsFailCleanly) { fuzz(kCodecLzma2); }
TEST(LzmaSourceFuzz, DamagedStreamsFailCleanly) { fuzz(kCodecLzma); }

}  // namespace
}  // namespace selfpatch::testing
