// Format 1.1 runs in this process: what CMD_ADD does, and every record of a
// 1.1 payload that must be refused as damaged before the target is touched.
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "support/payload11_builder.h"

namespace selfpatch::testing {
namespace {

using Format11Test = EngineTest;

// Builds the payload with OLD = the target as set, NEW = expected.
Bytes sealed(Payload11Builder builder, const Bytes& oldFile, const Bytes& newFile) {
  return builder.from(oldFile).to(newFile).build();
}

TEST_F(Format11Test, AddSumsModulo256AndCountsBytesPastTheEndAsZero) {
  Bytes original = {10, 20, 30, 250, 255};
  setTarget(original);
  // Add at 3 (wrapping), then relative 2 past the end (the file grows), then
  // a relative write right behind the add's bytes.
  Payload11Builder b;
  b.addAbsolute(3, {10, 1, 7}).addRelative(2, {5}).writeRelative(0, {99}).end();
  Bytes expected = {10, 20, 30, 4, 0, 7, 0, 0, 5, 99};
  ASSERT_TRUE(apply(sealed(b, original, expected))) << output_;
  EXPECT_EQ(output_, "");
  EXPECT_EQ(targetBytes(), expected);
}

TEST_F(Format11Test, OldEqualToNewIsAlreadyPatched) {
  Bytes original = patternBytes(100, 3);
  setTarget(original);
  EXPECT_TRUE(apply(sealed(Payload11Builder().fill(0, 100, 0).end(), original, original)));
  EXPECT_EQ(output_, "ERROR: " + target() + " was already patched\n\n");
  EXPECT_EQ(targetBytes(), original);
}

TEST_F(Format11Test, EmptyOldAndNew) {
  setTarget({});
  Bytes grown = {7, 7, 7};
  ASSERT_TRUE(apply(sealed(Payload11Builder().fill(0, 3, 7).end(), {}, grown)));
  EXPECT_EQ(targetBytes(), grown);
}

// The compact command encoding, its bytes inline or in the data stream: the
// same result as the fixed-width commands.
TEST_F(Format11Test, CompactCommandsRunWithTheirBytesInlineOrFromTheDataStream) {
  const Bytes original = patternBytes(100, 5);
  Bytes expected = original;
  // Move [0, 10) to 50, write 3 bytes at 60 (cursor + 0), add 1 to byte 2
  // (cursor - 61 as zigzag 121), grow to 104 with a fill of 4 at 100.
  std::copy(original.begin(), original.begin() + 10, expected.begin() + 50);
  expected[60] = 1, expected[61] = 2, expected[62] = 3;
  expected[2] = static_cast<uint8_t>(expected[2] + 1);
  expected.insert(expected.end(), 4, 0xEE);
  const Bytes commands = {CMD_MOVE, 100, 99, 10, 0x82, 0, 0xC0, 121, CMD_FILL, 0xC2, 0x01, 4, 0xEE, CMD_END};
  Bytes inlined = commands;
  inlined.insert(inlined.begin() + 6, {1, 2, 3});
  inlined.insert(inlined.begin() + 11, 1);
  Payload11Builder b;
  b.from(original).to(expected);
  for (const Bytes& payload :
       {b.buildWith({kCompactCommands, inlined, inlined.size()}, {kDataInline, {}, 0}),
        b.buildWith({kCompactCommands, commands, commands.size()}, {kCodecStored, {1, 2, 3, 1}, 4})}) {
    setTarget(original);
    ASSERT_TRUE(apply(payload)) << output_;
    EXPECT_EQ(output_, "");
    EXPECT_EQ(targetBytes(), expected);
  }
}

// With the add stream (kSplitAdds) the bytes of adds and code adds come from
// it and those of writes from the data stream, in either command encoding:
// the same result as with one data stream.
TEST_F(Format11Test, AddStreamCarriesTheBytesOfAddsInEitherEncoding) {
  const Bytes original = patternBytes(100, 5);
  Bytes expected = original;
  // Write 3 bytes at 60, add 1 to byte 2, add 2 and 3 to bytes 7 and 8, write 9 at 99.
  expected[60] = 1, expected[61] = 2, expected[62] = 3;
  expected[2] = static_cast<uint8_t>(expected[2] + 1);
  expected[7] = static_cast<uint8_t>(expected[7] + 2), expected[8] = static_cast<uint8_t>(expected[8] + 3);
  expected[99] = 9;
  Payload11Builder fixed;
  fixed.writeAbsolute(60, {1, 2, 3}).addAbsolute(2, {1}).addRelative(4, {2, 3}).writeAbsolute(99, {9}).end();
  ASSERT_EQ(fixed.literals(), (Bytes{1, 2, 3, 9}));
  ASSERT_EQ(fixed.adds(), (Bytes{1, 2, 3}));
  // The same commands compact: write 3 at 60 (cursor 0 + 60), add 1 at 2
  // (63 - 61 - 1: zigzag 121), add 2 at 7 (3 + 4), write 1 at 99 (9 + 90).
  const Bytes compact = {0x82, 120, 0xC0, 121, 0xC1, 8, 0x80, 180, 1, CMD_END};
  fixed.from(original).to(expected);
  const Payload11Builder::EncodedStream adds{kCodecStored, {1, 2, 3}, 3};
  for (const Bytes& payload :
       {fixed.buildSplit(), fixed.buildWith({kCompactCommands, compact, compact.size()},
                                            {kCodecStored, {1, 2, 3, 9}, 4}, &adds)}) {
    setTarget(original);
    ASSERT_TRUE(apply(payload)) << output_;
    EXPECT_EQ(output_, "");
    EXPECT_EQ(targetBytes(), expected);
  }
}

// A kCodecLzma2 stream of stored chunks (control byte 1: uncompressed, with
// a dictionary reset) whose property byte asks for a dictionary of
// (2 | (property & 1)) << (property / 2 + 11) bytes.
Payload11Builder::EncodedStream lzma2Stored(uint8_t property, const Bytes& bytes) {
  Bytes stored = {property};
  for (size_t at = 0; at < bytes.size(); at += 65536) {
    const size_t n = std::min<size_t>(65536, bytes.size() - at);
    stored.insert(stored.end(), {at == 0 ? uint8_t{1} : uint8_t{2}, static_cast<uint8_t>((n - 1) >> 8),
                                 static_cast<uint8_t>(n - 1)});
    stored.insert(stored.end(), bytes.begin() + static_cast<long>(at),
                  bytes.begin() + static_cast<long>(at + n));
  }
  stored.push_back(0);  // the end marker
  return {kCodecLzma2, stored, bytes.size()};
}

// The add stream's records, each damaged in turn, and dictionaries that
// together ask for more than 4 MiB: refused before the target is touched.
// The same streams within the bound apply.
TEST_F(Format11Test, DamagedOrOverLimitAddStreamsAreRefusedBeforeTheTargetIsTouched) {
  const Bytes original = patternBytes(64, 9);
  Bytes patched = original;
  patched[0] = 0xAB, patched[1] = static_cast<uint8_t>(patched[1] + 5);
  Payload11Builder b;
  b.writeAbsolute(0, {0xAB}).addRelative(0, {5}).end().from(original).to(patched);
  using Stream = Payload11Builder::EncodedStream;
  const Stream commands{kCodecStored, b.commands(), b.commands().size()};
  const Stream literals{kCodecStored, {0xAB}, 1};
  auto split = [&](const Stream& c, const Stream& d, const Stream& a) { return b.buildWith(c, d, &a); };
  // Property 18: 2 MiB; 16: 1 MiB; 0: 4 KiB.
  constexpr uint8_t k2MiB = 18, k1MiB = 16, k4KiB = 0;
  const Stream add = {kCodecStored, {5}, 1};
  // The flag without the add stream's fields: the command stream's first
  // byte (a write, 0x10) read as the add stream's codec.
  Bytes flagOnly = b.buildWith(commands, literals);
  flagOnly[partsOf(flagOnly).codecs] |= 0x80;
  resealPayload11(flagOnly);
  // The add stream's stored length (the identity's last byte but one) past
  // the streams' bytes.
  Bytes tooLong = b.buildSplit();
  tooLong[tooLong.size() - 24 - b.commands().size() - 2 - 2] = 0x7F;
  resealPayload11(tooLong);
  const std::string damaged = "ERROR: patch file " + target() + ".payload is damaged\n\n";
  struct Case {
    const char* name;
    Bytes payload;
    bool applies;
  } cases[] = {
      {"stored streams", b.buildSplit(), true},
      {"unknown add stream codec", split(commands, literals, {4, {5}, 1}), false},
      {"stored add stream, decoded length differs", split(commands, literals, {kCodecStored, {5}, 2}), false},
      {"add stream longer than the payload", tooLong, false},
      {"the flag without the add stream's fields", flagOnly, false},
      {"dictionaries of 2 + 1 + 1 MiB",
       split(lzma2Stored(k2MiB, b.commands()), lzma2Stored(k1MiB, {0xAB}), lzma2Stored(k1MiB, {5})), true},
      {"dictionaries of 2 + 2 MiB without an add stream",
       b.buildWith(lzma2Stored(k2MiB, b.commands()), lzma2Stored(k2MiB, b.data())), true},
      {"dictionaries of 2 + 2 MiB + 4 KiB",
       split(lzma2Stored(k2MiB, b.commands()), lzma2Stored(k2MiB, {0xAB}), lzma2Stored(k4KiB, {5})), false},
      {"dictionaries of 4 KiB + 2 + 2 MiB",
       split(lzma2Stored(k4KiB, b.commands()), lzma2Stored(k2MiB, {0xAB}), lzma2Stored(k2MiB, {5})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setTarget(original);
    EXPECT_EQ(apply(c.payload), c.applies) << output_;
    EXPECT_EQ(output_, c.applies ? "" : damaged);
    EXPECT_EQ(targetBytes(), c.applies ? patched : original);
  }
}

// Records that a 1.1 payload must have right, each damaged in turn (the
// payload digest made to match again, so that the record itself is judged).
TEST_F(Format11Test, DamagedRecordsAreRefusedBeforeTheTargetIsTouched) {
  const Bytes original = patternBytes(64, 9);
  Bytes patched = original;
  patched[0] = 0xAB;
  const Bytes good = sealed(Payload11Builder().writeAbsolute(0, {0xAB}).end(), original, patched);
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes p = good;
    std::copy(bytes.begin(), bytes.end(), p.begin() + static_cast<long>(at));
    resealPayload11(p);
    return p;
  };
  const Payload11Parts parts = partsOf(good);
  const size_t identity = parts.identity;
  // The same payload with the identity's bytes from codecs on replaced.
  auto withStreams = [&](Bytes fields) {
    Bytes p(good.begin(), good.begin() + static_cast<long>(parts.codecs));
    p.insert(p.end(), fields.begin(), fields.end());
    p.insert(p.end(), good.begin() + static_cast<long>(parts.commands), good.end());
    Bytes length = littleEndian(p.size(), 8), trailerOffset = littleEndian(p.size() - 8, 8);
    std::copy(length.begin(), length.end(), p.end() - 8);
    std::copy(trailerOffset.begin(), trailerOffset.end(), p.begin() + 8);
    resealPayload11(p);
    return p;
  };
  const uint8_t commandsLength = static_cast<uint8_t>(parts.data - parts.commands);  // one-byte varints here
  ASSERT_EQ(parts.commands - parts.codecs, 4u);
  ASSERT_EQ(good[parts.dataDecoded], 1);
  const std::string damaged = "ERROR: patch file " + target() + ".payload is damaged\n\n";
  const std::string unknown01 = "ERROR: unknown patch command 01\n\n";
  Bytes tooShort(good.begin(), good.begin() + 100);
  Bytes t = littleEndian(tooShort.size() + 8, 8);
  tooShort.insert(tooShort.end(), t.begin(), t.end());
  struct Case {
    const char* name;
    Bytes payload;
    std::string out;
  } cases[] = {
      {"header reserved byte", with(7, {1}), damaged},
      {"trailer offset", with(8, {0}), damaged},
      {"identity tag", with(identity, {0x02}), damaged},
      {"digest algorithm", with(identity + 1, {2}), damaged},
      {"OLD size of 2^63 (a ten-byte varint)",
       with(parts.oldSize, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), damaged},
      {"OLD size varint longer than it needs to be", with(parts.oldSize, {0xC0, 0x00}), damaged},
      {"unknown command codec", with(parts.codecs, {0x04}), damaged},
      {"LZMA command codec on bytes that are no LZMA stream", with(parts.codecs, {0x03}), damaged},
      {"unknown data codec (inline data without compact commands)", with(parts.codecs, {0xF0}), damaged},
      {"compact commands with an unknown codec", with(parts.codecs, {0x0C}), damaged},
      {"inline data but a data stream's decoded length",
       withStreams({0xF8, commandsLength, commandsLength, 1}), damaged},
      {"inline data but bytes left for a data stream", withStreams({0xF8, commandsLength, commandsLength, 0}),
       damaged},
      // A stored stream decodes to its stored bytes: lengths that differ are damage.
      {"stored command stream, decoded length differs", withStreams({0x00, commandsLength, 2, 1}), damaged},
      {"stored data stream, decoded length differs", withStreams({0x00, commandsLength, commandsLength, 2}),
       damaged},
      {"command stream longer than the payload", withStreams({0x00, 0x7F, commandsLength, 1}), damaged},
      {"varint of the streams non-minimal",
       withStreams({0x00, static_cast<uint8_t>(commandsLength | 0x80), 0, commandsLength, 1}), damaged},
      {"payload too short for its records", tooShort, damaged},
      // Well-formed records around a command stream the engine refuses.
      {"CMD_VERIFY", sealed(Payload11Builder().rawCommands({CMD_VERIFY}).end(), original, patched),
       unknown01},
      {"empty command stream", sealed(Payload11Builder(), original, patched), damaged},
      {"bytes after CMD_END",
       sealed(Payload11Builder().end().writeAbsolute(0, {0xAB}).end(), original, patched), damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setTarget(original);
    EXPECT_FALSE(apply(c.payload));
    EXPECT_EQ(output_, c.out);
    EXPECT_EQ(targetBytes(), original);
  }
}

// A target that can't be written: the write failure message, as in 1.0.
TEST_F(Format11Test, TargetOperationFailuresKeepTheirMessages) {
  Bytes original = patternBytes(64, 9);
  setTarget(original);
  Payload11Builder b;
  b.writeAbsolute(0x7FFFFFFFFFFFFFFF, {1}).end();
  EXPECT_FALSE(apply(sealed(b, original, Bytes{1})));
  EXPECT_EQ(output_, "ERROR: write file " + target() + " failed\n\n");
}

}  // namespace
}  // namespace selfpatch::testing
