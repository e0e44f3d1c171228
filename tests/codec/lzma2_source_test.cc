// The LZMA2 stream source: what the creator's encoder makes decodes to the
// same bytes however it is read, and a stream that does not decode to exactly
// its declared length, or asks for too large a dictionary, is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codec/lzma2_property.h"
#include "creator/stream_encoder.h"
#include "lzma2_stream_file.h"
#include "payload/format.h"

namespace selfpatch::testing {
namespace {

using codec::Lzma2Source;
using creator::StreamKind;

// Each byte is the low eight bits of one generator output, so the same n and seed give the same
// bytes.
Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Text-like bytes that compress well: words from a small vocabulary.
Bytes repetitiveBytes(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"move ",   "fill ",       "write ",
                                       "resize ", "0x00401000 ", "\x01\x02\x03\x04"};
  std::mt19937 random(seed);
  Bytes bytes;
  while (bytes.size() < n) {
    const char* word = kWords[random() % std::size(kWords)];
    // length() stops at the first zero byte, so a word added to the list must not contain one or
    // it would be cut short there.
    bytes.insert(bytes.end(), word, word + std::char_traits<char>::length(word));
  }
  bytes.resize(n);
  return bytes;
}

Bytes compress(const Bytes& decoded, StreamKind kind = StreamKind::kData) {
  Bytes stored;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
  // function that returns one. After a failure the caller still gets whatever stored holds.
  EXPECT_TRUE(creator::compressLzma2(decoded, kind, stored));
  return stored;
}

// Reads the whole stream in pieces of the sizes piece() gives.
template <typename Piece>
bool readAll(Lzma2Source& source, size_t length, Bytes& out, Piece piece) {
  out.assign(length, 0);
  for (size_t at = 0; at < length;) {
    // The last piece is capped to what is left. piece() must give at least 1, or the loop would
    // never advance, and must return size_t, since std::min needs both arguments to have one type.
    size_t n = std::min(length - at, piece());
    // After a failed read, out keeps its full length, with zeros from the assign above wherever
    // nothing was written.
    if (!source.read(out.data() + at, n)) return false;
    at += n;
  }
  return true;
}

TEST(Lzma2Source, DecodesWhatTheEncoderMakesInAnyPieces) {
  struct Case {
    const char* name;
    Bytes decoded;
    StreamKind kind;
  };
  // The last case decodes to 100000 bytes more than the largest dictionary, so the dictionary
  // can't hold the whole output at once and its oldest bytes must give way while decoding goes on.
  const Case cases[] = {
      {"one byte", Bytes{0x42}, StreamKind::kData},
      {"repetitive, larger than the buffers", repetitiveBytes(300000, 1), StreamKind::kData},
      {"random (incompressible)", randomBytes(200000, 2), StreamKind::kData},
      {"commands", repetitiveBytes(70000, 3), StreamKind::kCommands},
      {"larger than the largest dictionary", repetitiveBytes(kMaxLzma2Dictionary + 100000, 4),
       StreamKind::kData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stored = compress(c.decoded, c.kind);
    Lzma2StreamFile file(stored);
    // Pieces run from 1 to maxPiece bytes: with 1 every read takes a single byte, with 1 << 20 one
    // read may take a whole short stream. Each size opens a new source on the same file, as a
    // source that has reached its end can't be read again.
    for (size_t maxPiece : {size_t{1}, size_t{7}, size_t{65536}, size_t{1} << 20}) {
      Lzma2Source source;
      ASSERT_EQ(file.open(source, c.decoded.size()), Outcome::kDone);
      // Seeding with maxPiece repeats the same piece sizes on every run.
      std::mt19937 random(static_cast<uint32_t>(maxPiece));
      Bytes out;
      ASSERT_TRUE(readAll(source, c.decoded.size(), out, [&] { return 1 + random() % maxPiece; }));
      EXPECT_TRUE(out == c.decoded) << "pieces up to " << maxPiece;
      EXPECT_TRUE(source.atEnd());
      uint8_t more;
      EXPECT_FALSE(source.read(&more, 1)) << "a byte past the end";
    }
  }
}

TEST(Lzma2Source, EmptyStream) {
  // Even with no input the encoder writes a stream, a property byte and an end marker, and that
  // stream is what gets opened here.
  Bytes stored = compress({});
  Lzma2StreamFile file(stored);
  Lzma2Source source;
  ASSERT_EQ(file.open(source, 0), Outcome::kDone);
  EXPECT_TRUE(source.atEnd());
  uint8_t byte;
  EXPECT_FALSE(source.read(&byte, 1));

  // Opening doesn't compare the declared length with the content, so a promise of one byte too
  // many shows only when that byte is read. From then on the source must not report its end.
  Lzma2Source promisedMore;
  ASSERT_EQ(file.open(promisedMore, 1), Outcome::kDone);
  EXPECT_FALSE(promisedMore.read(&byte, 1));
  EXPECT_FALSE(promisedMore.atEnd());
}

// The declared decoded length is met exactly, and the end marker is the last
// stored byte: otherwise the read that would reach the end fails.
TEST(Lzma2Source, RefusesStreamsThatDoNotEndWhereDeclared) {
  const Bytes decoded = repetitiveBytes(100000, 5);
  const Bytes stored = compress(decoded);
  Bytes trailing = stored;
  trailing.push_back(0x00);
  struct Case {
    const char* name;
    Bytes stored;
    uint64_t declared;  // decoded length
    // With 100000 decoded bytes, the first case must read 99999 - 65536 = 34463 bytes well, and
    // the read of the remaining 65536 fails. The cut streams use 0: nothing is promised about how
    // far they decode.
    size_t readable;    // bytes that must read fine before the failing read
  };
  const Case cases[] = {
      {"decodes to more than declared", stored, decoded.size() - 1, decoded.size() - 1 - 65536},
      {"decodes to fewer than declared", stored, decoded.size() + 1, decoded.size()},
      {"a byte after the end marker", trailing, decoded.size(), decoded.size() - 65536},
      {"stored bytes cut short", Bytes(stored.begin(), stored.end() - 1), decoded.size(), 0},
      {"half the stored bytes", Bytes(stored.begin(), stored.begin() + stored.size() / 2), decoded.size(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lzma2StreamFile file(c.stored);
    Lzma2Source source;
    // All of these open: the property byte is intact in each, and the wrong ending can only be
    // found by decoding.
    ASSERT_EQ(file.open(source, c.declared), Outcome::kDone);
    Bytes out(c.declared);
    // Where readable is 0 this is a read of no bytes, which must succeed and leave the source
    // usable.
    ASSERT_TRUE(source.read(out.data(), c.readable));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.readable, decoded.begin()));
    // One read asks for all the rest, so it has to reach the declared end, where the mismatch must
    // surface. For the stream declared one byte too long, the rest is just that one byte.
    EXPECT_FALSE(source.read(out.data() + c.readable, c.declared - c.readable));
    EXPECT_FALSE(source.atEnd());
    EXPECT_FALSE(source.read(out.data(), 1)) << "reads fail for good";
  }
}

// kCodecLzma: what compressLzma makes decodes in any pieces with every
// literal context; a stream that does not end on its last stored byte exactly
// at its decoded length, or has no valid property byte, is refused.
TEST(LzmaCodec, DecodesWhatTheEncoderMakesAndRefusesWhatDoesNotFit) {
  for (const Bytes& decoded :
       {Bytes{0x42}, repetitiveBytes(700, 6), repetitiveBytes(300000, 7), randomBytes(5000, 8)}) {
    // A property byte is lc + 9 * (lp + 5 * pb). So 93 = 3 + 9 * 5 * 2 means lc 3, lp 0, pb 2; 4
    // means lc 4 with the others 0; and 2 * 45 + 1 = 91 means lc 1, lp 0, pb 2.
    for (uint8_t property : {uint8_t{0}, uint8_t{93}, uint8_t{4}, uint8_t{2 * 45 + 1}}) {
      SCOPED_TRACE(std::to_string(decoded.size()) + " bytes, property " + std::to_string(property));
      Bytes stored;
      ASSERT_TRUE(creator::compressLzma(decoded, property, stored));
      EXPECT_EQ(stored[0], property);
      Lzma2StreamFile file(stored);
      for (size_t maxPiece : {size_t{1}, size_t{65536}}) {
        Lzma2Source source;
        ASSERT_EQ(file.openLzma(source, decoded.size()), Outcome::kDone);
        std::mt19937 random(static_cast<uint32_t>(maxPiece));
        Bytes out;
        ASSERT_TRUE(readAll(source, decoded.size(), out, [&] { return 1 + random() % maxPiece; }));
        EXPECT_TRUE(out == decoded);
        EXPECT_TRUE(source.atEnd());
        uint8_t more;
        EXPECT_FALSE(source.read(&more, 1));
      }
    }
  }

  const Bytes decoded = repetitiveBytes(100000, 9);
  Bytes stored;
  ASSERT_TRUE(creator::compressLzma(decoded, 0, stored));
  Bytes trailing = stored;
  trailing.push_back(0x00);
  struct Case {
    const char* name;
    Bytes stored;
    uint64_t declared;
  };
  const Case cases[] = {
      {"declared shorter", stored, decoded.size() - 1},
      {"declared longer", stored, decoded.size() + 1},
      {"a byte after the end", trailing, decoded.size()},
      {"cut short", Bytes(stored.begin(), stored.end() - 1), decoded.size()},
      {"a flipped byte",
       [&] {
         // The flip is made in a copy, because the other cases need stored unchanged.
         Bytes b = stored;
         b[b.size() / 2] ^= 0x10;
         return b;
       }(),
       decoded.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lzma2StreamFile file(c.stored);
    Lzma2Source source;
    Bytes out(c.declared);
    // A refusal may come from the open, the read or the end check, and the && stops at the first
    // one. The check below picks out the flipped byte by the case's name, so renaming that case
    // changes what is expected of it.
    const bool whole = file.openLzma(source, c.declared) == Outcome::kDone &&
                       source.read(out.data(), out.size()) && source.atEnd();
    // A flipped byte may decode to other bytes of the right length: the
    // payload digest catches those. Never to the original ones.
    EXPECT_FALSE(whole && (out == decoded || std::string(c.name) != "a flipped byte"));
  }

  // Property bytes and lengths refused before anything is allocated.
  struct Bad {
    const char* name;
    Bytes stored;
    uint64_t declared;
  };
  // The highest valid byte is 8 + 9 * (4 + 5 * 4) = 224, so 225 is the first one out of range. 4 *
  // 9 + 1 = 37 has valid single values, but its lc + lp is 5.
  const Bad bad[] = {
      {"property above 224", {225, 0, 0, 0, 0, 0}, 10},
      {"lc + lp above 4", {4 * 9 + 1, 0, 0, 0, 0, 0}, 10},  // lc 1, lp 4
      {"lc 5", {5, 0, 0, 0, 0, 0}, 10},
      {"shorter than the range coder's start", {0, 0, 0, 0}, 10},
      {"decoded length 0", {0, 0, 0, 0, 0}, 0},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Lzma2StreamFile file(b.stored);
    Lzma2Source source;
    EXPECT_EQ(file.openLzma(source, b.declared), Outcome::kPatchDamaged);
  }
}

TEST(Lzma2Source, RefusesBadPropertiesBeforeAllocating) {
  // A good stream whose first byte alone is replaced below, so a refusal can only come from the
  // property.
  Bytes stored = compress(repetitiveBytes(1000, 6));
  uint64_t largest = 0;
  // Shows that the limit is itself a size a property can express. Only then is the property plus 1
  // the nearest size above it, 3 MiB after 2 MiB.
  ASSERT_TRUE(codec::lzma2DictionarySize(codec::lzma2Property(kMaxLzma2Dictionary), largest));
  EXPECT_EQ(largest, kMaxLzma2Dictionary);
  struct Case {
    const char* name;
    uint8_t property;
  };
  const Case cases[] = {
      {"the next dictionary size above the limit (3 MiB)",
       static_cast<uint8_t>(codec::lzma2Property(kMaxLzma2Dictionary) + 1)},
      {"4 GiB - 1", codec::kMaxLzma2Property},
      {"no LZMA2 property", codec::kMaxLzma2Property + 1},
      {"0xFF", 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = stored;
    bad[0] = c.property;
    Lzma2StreamFile file(bad);
    Lzma2Source source;
    EXPECT_EQ(file.open(source, 1000), Outcome::kPatchDamaged);
    uint8_t byte;
    // A source whose open failed must refuse reads too.
    EXPECT_FALSE(source.read(&byte, 1));
  }
  Lzma2StreamFile file(stored);
  // The stored bytes are good here, but too few of them are declared: a property byte alone leaves
  // no room for an end marker.
  for (uint64_t storedLength : {0, 1}) {
    Lzma2Source source;
    EXPECT_EQ(file.open(source, storedLength, 1000), Outcome::kPatchDamaged)
        << storedLength << " stored bytes";
  }
}

// Below 40, property p stands for (2 + p % 2) << (p / 2 + 11) bytes: 1 gives 3 << 11 = 6144 and 18
// gives 2 << 20. By the same rule 40 would be 4 GiB, one more than 32 bits can hold, so it stands
// for 4 GiB - 1.
TEST(Lzma2Property, DictionarySizes) {
  uint64_t size = 0;
  ASSERT_TRUE(codec::lzma2DictionarySize(0, size));
  EXPECT_EQ(size, 4096u);
  ASSERT_TRUE(codec::lzma2DictionarySize(1, size));
  EXPECT_EQ(size, 6144u);
  ASSERT_TRUE(codec::lzma2DictionarySize(18, size));
  EXPECT_EQ(size, 2u << 20);
  ASSERT_TRUE(codec::lzma2DictionarySize(40, size));
  EXPECT_EQ(size, 0xFFFFFFFFu);
  EXPECT_FALSE(codec::lzma2DictionarySize(41, size));
  // The way back rounds up to the smallest dictionary that is large enough: 4097 bytes no longer
  // fit in 4096, so they take property 1, which is 6144.
  EXPECT_EQ(codec::lzma2Property(1), 0);
  EXPECT_EQ(codec::lzma2Property(4097), 1);
  EXPECT_EQ(codec::lzma2Property(2u << 20), 18);
}

TEST(StreamEncoder, KeepsTheBytesStoredWhenCompressionDoesNotHelp) {
  Bytes random = randomBytes(5000, 7);
  creator::EncodedStream encoded = creator::encodeStream(random, StreamKind::kData);
  EXPECT_EQ(encoded.codec, kCodecStored);
  EXPECT_TRUE(encoded.stored == random);
  EXPECT_EQ(encoded.decodedLength, random.size());

  Bytes text = repetitiveBytes(5000, 8);
  encoded = creator::encodeStream(text, StreamKind::kCommands);
  EXPECT_EQ(encoded.codec, kCodecLzma);  // small: LZMA without LZMA2's framing
  EXPECT_LT(encoded.stored.size(), text.size() / 2);
  EXPECT_EQ(encoded.decodedLength, text.size());

  // Large and incompressible: a sample decides, the stream stays as it is.
  Bytes large = randomBytes(5u << 20, 9);
  encoded = creator::encodeStream(large, StreamKind::kData);
  EXPECT_EQ(encoded.codec, kCodecStored);
  EXPECT_TRUE(encoded.stored == large);

  // An empty input must stay stored: compressed, it would still need a property byte and an end
  // marker, more than its zero bytes.
  encoded = creator::encodeStream({}, StreamKind::kData);
  EXPECT_EQ(encoded.codec, kCodecStored);
  EXPECT_TRUE(encoded.stored.empty());
}

}  // namespace
}  // namespace selfpatch::testing
