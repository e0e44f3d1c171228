// The LZ4 stream source and its block decoder: what the creator's encoder
// makes decodes to the same bytes however it is read, matches reach back
// across blocks, and damaged blocks or lengths fail cleanly (never a read or
// write outside the buffers: the tests also run under ASan).
#include "codec/lz4_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "creator/stream_encoder.h"
#include "lzma2_stream_file.h"
#include "payload/format.h"

namespace selfpatch::testing {
namespace {

using codec::Lz4Source;

Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

Bytes wordBytes(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"move ", "fill ", "write ", "resize ", "\x01\x02\x03\x04"};
  std::mt19937 random(seed);
  Bytes bytes;
  while (bytes.size() < n) {
    const char* word = kWords[random() % std::size(kWords)];
    bytes.insert(bytes.end(), word, word + std::char_traits<char>::length(word));
  }
  bytes.resize(n);
  return bytes;
}

// Random pieces of 1 KiB, each followed by a copy of one 1 to 60 KiB back:
// half of it matches, across block boundaries too; its literals don't
// compress, so LZ4 comes close to LZMA2 on it.
// With words > 0, each copy is followed by that many bytes of words, which
// LZMA2 packs much tighter than LZ4.
Bytes repeatedRandom(size_t n, uint32_t seed, size_t words = 0) {
  std::mt19937 random(seed);
  Bytes bytes;
  while (bytes.size() < n) {
    Bytes piece = randomBytes(1024, static_cast<uint32_t>(random()));
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    size_t back = std::min(bytes.size(), size_t{1024} + random() % (59 * 1024));
    size_t from = bytes.size() - back;
    for (size_t i = 0; i < 1024; ++i) bytes.push_back(bytes[from + i]);
    if (words > 0) {
      Bytes text = wordBytes(words, static_cast<uint32_t>(random()));
      bytes.insert(bytes.end(), text.begin(), text.end());
    }
  }
  bytes.resize(n);
  return bytes;
}

Bytes compress(const Bytes& decoded) {
  Bytes stored;
  EXPECT_TRUE(creator::compressLz4(decoded, stored));
  return stored;
}

// With views, each piece is asked for as a view first (the bytes where the
// source decoded them) and read only where none is given.
bool readAll(Lz4Source& source, size_t length, Bytes& out, size_t maxPiece, uint32_t seed,
             bool views = false) {
  std::mt19937 random(seed);
  out.assign(length, 0);
  for (size_t at = 0; at < length;) {
    size_t n = std::min(length - at, 1 + random() % maxPiece);
    if (const uint8_t* view = views ? source.view(n) : nullptr) {
      std::copy(view, view + n, out.begin() + static_cast<ptrdiff_t>(at));
    } else if (!source.read(out.data() + at, n)) {
      return false;
    }
    at += n;
  }
  return true;
}

TEST(Lz4Source, DecodesWhatTheEncoderMakesInAnyPieces) {
  struct Case {
    const char* name;
    Bytes decoded;
  };
  const Case cases[] = {
      {"one byte", Bytes{0x42}},
      {"words, several blocks", wordBytes(3 * kLz4BlockSize + 1000, 1)},
      {"exactly one block", wordBytes(kLz4BlockSize, 2)},
      {"random: stored blocks", randomBytes(kLz4BlockSize + 5000, 3)},
      {"matches across blocks", repeatedRandom(4 * kLz4BlockSize, 4)},
      {"runs: overlapping matches", Bytes(700000, 0x5A)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stored = compress(c.decoded);
    Lzma2StreamFile file(stored);
    for (bool views : {false, true}) {
      for (size_t maxPiece : {size_t{1}, size_t{9}, size_t{65536}, size_t{1} << 20}) {
        Lz4Source source;
        ASSERT_EQ(file.open(source, c.decoded.size()), Outcome::kDone);
        Bytes out;
        ASSERT_TRUE(readAll(source, c.decoded.size(), out, maxPiece, 7, views))
            << maxPiece << (views ? " views" : "");
        EXPECT_TRUE(out == c.decoded);
        EXPECT_TRUE(source.atEnd());
        uint8_t extra;
        EXPECT_FALSE(source.read(&extra, 1));
        EXPECT_EQ(source.view(1), nullptr);
      }
    }
  }
}

TEST(Lz4Source, EmptyStream) {
  Lzma2StreamFile file({});
  Lz4Source source;
  ASSERT_EQ(file.open(source, 0, 0), Outcome::kDone);
  EXPECT_TRUE(source.atEnd());
  uint8_t byte;
  EXPECT_FALSE(source.read(&byte, 1));
  Lz4Source notEmpty;
  EXPECT_EQ(file.open(notEmpty, 1, 0), Outcome::kPatchDamaged);
}

// Lengths that do not match the blocks: the read that runs into the
// difference fails, and so does every later one.
TEST(Lz4Source, RefusesStreamsThatDoNotEndWhereDeclared) {
  const Bytes decoded = wordBytes(2 * kLz4BlockSize + 300, 5);
  const Bytes stored = compress(decoded);
  Lzma2StreamFile file(stored);
  struct Case {
    const char* name;
    uint64_t storedLength, decodedLength;
  } cases[] = {
      {"decoded one byte more", stored.size(), decoded.size() + 1},
      {"decoded one byte fewer", stored.size(), decoded.size() - 1},
      {"decoded one block fewer", stored.size(), decoded.size() - kLz4BlockSize},
      {"stored bytes cut", stored.size() - 1, decoded.size()},
      {"stored bytes after the last block", stored.size() + 5, decoded.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lz4Source source;
    ASSERT_EQ(file.open(source, c.storedLength, c.decodedLength), Outcome::kDone);
    Bytes out;
    EXPECT_FALSE(readAll(source, c.decodedLength, out, 100000, 1));
    EXPECT_FALSE(source.atEnd());
    uint8_t byte;
    EXPECT_FALSE(source.read(&byte, 1));
  }
}

// Blocks made by hand: each sequence is a token, literal bytes, a 2-byte
// distance and the match length's extra bytes.
TEST(Lz4Block, ChecksEveryLengthAndDistance) {
  const Bytes history = {'a', 'b', 'c', 'd'};
  struct Case {
    const char* name;
    Bytes block;
    size_t outSize;
    bool ok;
    Bytes expected;
  } cases[] = {
      {"literals only", {0x30, 'x', 'y', 'z'}, 3, true, {'x', 'y', 'z'}},
      {"a match into the history", {0x10, 'x', 5, 0}, 5, true, {'x', 'a', 'b', 'c', 'd'}},
      {"overlapping match: a run", {0x12, 'x', 1, 0}, 7, true, Bytes(7, 'x')},
      {"literals end the block", {0x10, 'x', 1, 0, 0x10, 'y'}, 6, true, {'x', 'x', 'x', 'x', 'x', 'y'}},
      {"distance 0", {0x10, 'x', 0, 0}, 5, false, {}},
      {"distance past the history", {0x10, 'x', 6, 0}, 5, false, {}},
      {"match longer than the block", {0x11, 'x', 1, 0}, 5, false, {}},
      {"literals past the input", {0x40, 'x', 'y'}, 4, false, {}},
      {"literals longer than the block", {0x30, 'x', 'y', 'z'}, 2, false, {}},
      {"decodes to fewer bytes", {0x20, 'x', 'y'}, 3, false, {}},
      {"distance cut", {0x10, 'x', 1}, 5, false, {}},
      {"literal length's extra bytes cut", {0xF0, 255}, 300, false, {}},
      {"match length's extra bytes cut", {0x1F, 'x', 1, 0}, 300, false, {}},
      {"endless literal length", Bytes(5000, 255), 1000, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = history;
    buffer.resize(history.size() + c.outSize, 0xEE);
    bool ok = codec::decodeLz4Block(c.block.data(), c.block.size(), buffer.data() + history.size(), c.outSize,
                                    history.size());
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_TRUE(Bytes(buffer.begin() + static_cast<long>(history.size()), buffer.end()) == c.expected);
    }
  }
}

// Flipped bytes and cut streams: a read fails or yields bytes, and nothing
// is read or written out of bounds.
TEST(Lz4SourceFuzz, DamagedStreamsFailCleanly) {
  const Bytes decoded = repeatedRandom(kLz4BlockSize + 70000, 9);
  const Bytes stored = compress(decoded);
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    Bytes bad = stored;
    for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips)
      bad[random() % bad.size()] ^= static_cast<uint8_t>(1 + random() % 255);
    if (round % 5 == 0) bad.resize(random() % bad.size());
    Lzma2StreamFile file(bad);
    Lz4Source source;
    ASSERT_EQ(file.open(source, decoded.size()), Outcome::kDone);
    Bytes out;
    if (readAll(source, decoded.size(), out, 200000, static_cast<uint32_t>(round), round % 2 == 1)) {
      EXPECT_TRUE(source.atEnd() || out != decoded);
    }
  }
}

// The creator takes LZ4 for a large stream where it costs at most a third more
// than LZMA2, LZMA2 where that saves more (words: LZ4 twice its size), and
// stored bytes where neither helps.
TEST(StreamEncoder, TakesLz4WhereItCostsLittle) {
  struct Case {
    const char* name;
    Bytes decoded;
    uint8_t codec;
  } cases[] = {
      {"random literals and long matches", repeatedRandom(3 << 20, 12), kCodecLz4},
      // LZ4 about 1.22 times LZMA2's size.
      {"random literals, matches and words", repeatedRandom(3 << 20, 16, 4096), kCodecLz4},
      {"words: LZMA2 much smaller", wordBytes(3 << 20, 13), kCodecLzma2},
      {"small: size alone counts", repeatedRandom(creator::kLz4MinStream - 1, 14), kCodecLzma2},
      {"random", randomBytes(2 << 20, 15), kCodecStored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    creator::EncodedStream encoded = creator::encodeStream(c.decoded, creator::StreamKind::kData);
    EXPECT_EQ(encoded.codec, c.codec);
    if (encoded.codec != kCodecLz4) continue;
    Lzma2StreamFile file(encoded.stored);
    Lz4Source source;
    ASSERT_EQ(file.open(source, c.decoded.size()), Outcome::kDone);
    Bytes out;
    ASSERT_TRUE(readAll(source, c.decoded.size(), out, 1 << 20, 3));
    EXPECT_TRUE(out == c.decoded);
  }
}

}  // namespace
}  // namespace selfpatch::testing
