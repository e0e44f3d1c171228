// The command loop: decoding of every command form, the position each
// operation leaves for a following relative write, and undefined bytes.
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"

namespace selfpatch::testing {
namespace {

using CommandTest = EngineTest;

TEST_F(CommandTest, WorkedExampleProducesExactBytes) {
  // The target is 0x80 bytes shorter than the final size, so the resize at the end has to grow it.
  Bytes original = patternBytes(0x380, 1);
  setTarget(original);

  // The expected result is built by hand in the order of the commands. It must be complete before
  // the payload is built, because the digest in CMD_VERIFY is taken from it.
  Bytes expected = original;
  std::copy(original.begin() + 0x100, original.begin() + 0x140, expected.begin() + 0x180);
  expected[0x200] = 'a';
  expected[0x201] = 'b';
  expected[0x202] = 'c';
  // The write of "abc" ends at 0x203, and the relative offset 4 counts from there.
  expected[0x207] = 0x7A;
  std::fill(expected.begin() + 0x300, expected.begin() + 0x320, 0xFF);
  expected.resize(0x400, 0);

  PayloadBuilder builder;
  builder.verify(0x180, 0x40, platform::sha256(expected.data() + 0x180, 0x40))
      .move(0x100, 0x180, 0x40)
      .write(0x12, 0x200, {'a', 'b', 'c'})
      .write(0x18, 4, {0x7A})
      .fill(0x300, 0x20, 0xFF)
      .resize(0x400)
      .end();
  Bytes payload = builder.build();
  // A header of 16 bytes, 113 bytes of commands and a trailer of 8 bytes. The commands fill
  // offsets 16 to 128, so the trailer starts at 129.
  ASSERT_EQ(payload.size(), 137u);
  // The payload byte for byte, row by row (the digest at 33 depends on the target).
  struct Row {
    size_t offset;
    Bytes bytes;
  } rows[] = {
      {0, {0x33, 0x50, 0x53, 0x00}},                     // magic
      {4, {0x01, 0x00, 0x00}},                           // version 1.0.0
      {7, {0x00}},                                       // reserved
      {8, {0x81, 0, 0, 0, 0, 0, 0, 0}},                  // trailerOffset 129
      {16, {0x01}},                                      // CMD_VERIFY
      {17, {0x80, 0x01, 0, 0, 0, 0, 0, 0}},              // offset 0x180
      {25, {0x40, 0, 0, 0, 0, 0, 0, 0}},                 // length 0x40
      {65, {0x02}},                                      // CMD_MOVE
      {66, {0x00, 0x01, 0, 0, 0, 0, 0, 0}},              // source 0x100
      {74, {0x80, 0x01, 0, 0, 0, 0, 0, 0}},              // destination 0x180
      {82, {0x40, 0, 0, 0, 0, 0, 0, 0}},                 // length 0x40
      {90, {0x12, 0x00, 0x02, 0x02, 0x61, 0x62, 0x63}},  // write "abc" at 0x200
      {97, {0x18, 0x04, 0x00, 0x7A}},                    // relative write at 0x203 + 4
      {101, {0x03, 0x00, 0x03, 0, 0, 0, 0, 0, 0}},       // CMD_FILL at 0x300
      {110, {0x20, 0, 0, 0, 0, 0, 0, 0, 0xFF}},          // count 0x20, value FF
      {119, {0x04, 0x00, 0x04, 0, 0, 0, 0, 0, 0}},       // CMD_RESIZE 0x400
      {128, {0x00}},                                     // CMD_END
      {129, {0x89, 0, 0, 0, 0, 0, 0, 0}},                // payloadLength 137
  };
  // The rows cover the whole payload except the 32 digest bytes at 33 to 64. The row's offset is
  // printed on a mismatch to show which field is wrong.
  for (const auto& row : rows)
    EXPECT_EQ(slice(payload, row.offset, row.bytes.size()), row.bytes) << row.offset;

  EXPECT_TRUE(apply(payload));
  EXPECT_EQ(output_, "");
  EXPECT_EQ(targetBytes(), expected);
}

TEST_F(CommandTest, SmallestPayloadChangesNothing) {
  setTarget(patternBytes(100, 2));
  Bytes payload = PayloadBuilder().end().build();
  // By the layout above this is 16 bytes of header, one CMD_END and 8 bytes of trailer, 25 in all.
  ASSERT_EQ(payload.size(), kMinPayloadLength);
  EXPECT_TRUE(apply(payload));
  EXPECT_EQ(targetBytes(), patternBytes(100, 2));
}

// Every CMD_WRITE form: origin bit, offset width, length width. The relative
// forms count from the end of a preceding absolute write at 10.
TEST_F(CommandTest, AllSixteenWriteForms) {
  for (uint8_t command = 0x10; command <= 0x1F; ++command) {
    SCOPED_TRACE(static_cast<int>(command));
    setTarget(Bytes(200, 0));
    // Bit 0x08 makes the offset relative, so 0x10 to 0x17 are absolute and 0x18 to 0x1F relative.
    bool relative = command & kWriteRelative;
    PayloadBuilder builder;
    // A relative write at the start of the stream would count from 0 and land where an absolute
    // one does. This write moves the position so that the two can be told apart.
    if (relative) builder.writeAbsolute(10, {0xAA});  // position 11
    builder.write(command, 0x80, {1, 2, 3}).end();
    ASSERT_TRUE(apply(builder));
    Bytes bytes = targetBytes();
    // The relative forms land at 11 + 128 = 139. A one-byte offset of 0x80 would go wrong here if
    // it were sign-extended.
    size_t at = relative ? 11 + 0x80 : 0x80;  // 0x80 is 128, never -128
    EXPECT_EQ(slice(bytes, at, 3), (Bytes{1, 2, 3}));
    // Field widths: offset 1 << ((c >> 1) & 3), length 1 << (c & 1), then the bytes.
    size_t expectedLength = 1 + writeOffsetWidth(command) + writeLengthWidth(command) + 3;
    // The 4 is the preceding absolute write (command, offset, length and one byte) and the 1 is
    // CMD_END. For 0x1F the write takes 1 + 8 + 2 + 3 = 14 bytes of the 19 in the stream.
    EXPECT_EQ(builder.commands().size() - (relative ? 4 : 0) - 1, expectedLength);
  }
}

TEST_F(CommandTest, StoredLengthsGiveCountPlusOne) {
  struct Case {
    uint8_t command;
    size_t count;
  } cases[] = {{0x10, 1}, {0x10, 256}, {0x11, 1}, {0x11, 65536}};
  // The counts are the ends of each length width: stored 0 gives 1 byte, stored 255 gives 256 and
  // stored 65535 gives 65536.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    setTarget(Bytes(10, 0));
    Bytes data = patternBytes(c.count, 3);
    ASSERT_TRUE(apply(PayloadBuilder().write(c.command, 5, data).end()));
    Bytes bytes = targetBytes();
    // A write past the end grows the file, while a short one leaves its size alone: count 1 ends
    // at 6 and keeps 10 bytes, count 256 gives 261.
    ASSERT_EQ(bytes.size(), std::max<size_t>(10, 5 + c.count));
    EXPECT_EQ(slice(bytes, 5, c.count), data);
  }
}

// A relative marker write with offset 0 lands exactly where the previous
// operation left the position.
TEST_F(CommandTest, PositionLeftByEachOperation) {
  const Bytes marker = {0xEE};
  struct Case {
    const char* name;
    PayloadBuilder commands;
    size_t expected;  // where the marker lands
  };
  // Operations that do nothing differ: a fill of count 0 still sets the position to its offset,
  // but a move of length 0, of negative length or onto itself keeps the old one. In the chain, 101
  // + 5 + 2 gives 108. The last offset is -10 in 64-bit wraparound, so 101 - 10 = 91, and the byte
  // written there leaves 92.
  std::vector<Case> cases = {
      {"stream start, no verify", PayloadBuilder(), 0},
      {"absolute write", PayloadBuilder().writeAbsolute(100, {1, 2, 3}), 103},
      {"relative write chain", PayloadBuilder().writeAbsolute(100, {1}).writeRelative(5, {2, 3}), 108},
      {"fill", PayloadBuilder().fill(300, 20, 7), 320},
      {"fill of count 0", PayloadBuilder().fill(300, 0, 7), 300},
      {"forward move", PayloadBuilder().move(500, 400, 50), 450},
      {"backward move", PayloadBuilder().move(400, 500, 50), 550},
      {"move onto itself", PayloadBuilder().writeAbsolute(10, {1}).move(600, 600, 50), 11},
      {"move of length 0", PayloadBuilder().writeAbsolute(10, {1}).move(600, 700, 0), 11},
      {"move of negative length", PayloadBuilder().writeAbsolute(10, {1}).move(600, 700, uint64_t{1} << 63),
       11},
      {"resize", PayloadBuilder().writeAbsolute(10, {1}).resize(900), 11},
      {"verify after a command", PayloadBuilder().writeAbsolute(10, {1}).verify(0, 4, {}), 11},
      {"8-byte relative offset backwards",
       PayloadBuilder().writeAbsolute(100, {1}).write(0x1E, ~uint64_t{0} - 9, {2}), 92},
  };
  // The reference is not const because the marker write and CMD_END are appended to the case's own
  // builder.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    setTarget(Bytes(1000, 0x11));
    c.commands.writeRelative(0, marker).end();
    ASSERT_TRUE(apply(c.commands)) << output_;
    Bytes bytes = targetBytes();
    // This must stop the case before the index below is used on a file that is too short.
    ASSERT_GT(bytes.size(), c.expected);
    EXPECT_EQ(bytes[c.expected], 0xEE);
  }
}

TEST_F(CommandTest, ResizeBelowPositionThenRelativeWriteGrowsWithZeros) {
  setTarget(Bytes(100, 0x11));
  // The first write leaves the position at 82, and the cut to 50 does not pull it back. The marker
  // therefore lands at 82, and 50 to 81 become zeros: the bytes 1 and 2 must not come back.
  ASSERT_TRUE(apply(PayloadBuilder().writeAbsolute(80, {1, 2}).resize(50).writeRelative(0, {9}).end()));
  Bytes expected(50, 0x11);
  expected.resize(82, 0);
  expected.push_back(9);
  EXPECT_EQ(targetBytes(), expected);
}

TEST_F(CommandTest, ResizeCutsBelowAnUnflushedWrite) {
  setTarget(Bytes(100, 0x11));
  // The write at 150 lies wholly above the cut at 120. Neither its bytes nor the size of 152 it
  // asked for may survive, so 100 to 119 are zeros.
  ASSERT_TRUE(apply(PayloadBuilder().writeAbsolute(150, {1, 2}).resize(120).end()));
  Bytes expected(100, 0x11);
  expected.resize(120, 0);
  EXPECT_EQ(targetBytes(), expected);
}

TEST_F(CommandTest, FillsPastTheEnd) {
  struct Case {
    uint64_t offset, count;
    size_t size;  // of the result
  } cases[] = {{150, 10, 160}, {150, 0, 100}, {150, uint64_t{1} << 63, 100}, {90, 20, 110}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    SCOPED_TRACE(c.count);
    setTarget(Bytes(100, 0x11));
    ASSERT_TRUE(apply(PayloadBuilder().fill(c.offset, c.count, 0x77).end()));
    Bytes bytes = targetBytes();
    ASSERT_EQ(bytes.size(), c.size);
    for (size_t i = 0; i < bytes.size(); ++i) {
      // Old bytes stand below both the old end and the fill, and the fill's bytes stand from its
      // offset on. What lies between is the zero gap: 100 to 149 for the fill at 150, and nothing
      // for the one at 90.
      uint8_t want = i < std::min<uint64_t>(100, c.offset) ? 0x11 : i >= c.offset ? 0x77 : 0;
      ASSERT_EQ(bytes[i], want) << i;
    }
  }
}

TEST_F(CommandTest, LaterVerifyIsSkippedUnread) {
  setTarget(Bytes(10, 0));
  // Its body would read as commands if it were not skipped whole.
  PayloadBuilder builder;
  // 48 bytes is the whole body: 8 of offset, 8 of length and 32 of digest. One byte skipped too
  // few would leave an FF to be read as an undefined command.
  builder.writeAbsolute(0, {1}).raw({CMD_VERIFY}).raw(Bytes(48, 0xFF)).writeAbsolute(1, {2}).end();
  ASSERT_TRUE(apply(builder));
  EXPECT_EQ(slice(targetBytes(), 0, 2), (Bytes{1, 2}));
}

TEST_F(CommandTest, BytesAfterEndAreNeverRead) {
  setTarget(Bytes(10, 0));
  // Both extra bytes would fail if read, FF as undefined and 02 as a move without fields. The
  // format 1.1 decoder differs here: it refuses bytes after CMD_END.
  ASSERT_TRUE(apply(PayloadBuilder().writeAbsolute(0, {1}).end().raw({0xFF, 0x02})));
  EXPECT_EQ(targetBytes()[0], 1);
}

TEST_F(CommandTest, UndefinedCommandFailsAfterEarlierCommandsApplied) {
  // 0x05 follows the last of the low commands, while 0x0F and 0x20 lie directly on either side of
  // the write forms.
  for (uint8_t bad : {0x05, 0x0F, 0x20, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(bad));
    setTarget(Bytes(10, 0));
    EXPECT_FALSE(apply(PayloadBuilder().writeAbsolute(0, {1}).raw({bad}).writeAbsolute(1, {2}).end()));
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", bad);
    EXPECT_EQ(output_, std::string("ERROR: unknown patch command ") + hex + "\n\n");
    // The first write stays in the target, as a failure does not undo it, and the second is never
    // carried out.
    EXPECT_EQ(slice(targetBytes(), 0, 2), (Bytes{1, 0}));
  }
}

}  // namespace
}  // namespace selfpatch::testing
