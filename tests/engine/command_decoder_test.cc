// The format 1.1 command decoder on streams held in memory: every command
// form, and every way the two streams can fail to fit each other.
#include "engine/command_decoder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/memory_source.h"
#include "support/payload11_builder.h"

namespace selfpatch::testing {
namespace {

// A stream's decoded bytes from memory; optionally fails once `failAt` bytes were read.

// Decodes everything up to CMD_END or the first failure: kDone once CMD_END
// was decoded, else the failure. out receives the commands before CMD_END.
Outcome decodeAll(const Bytes& commands, const Bytes& data, std::vector<Command11>* out = nullptr,
                  std::string* error = nullptr, size_t failAt = SIZE_MAX) {
  // failAt goes to the command source alone; reads of the data source are not made to fail here.
  MemorySource commandSource(commands, failAt), dataSource(data);
  CommandDecoder decoder(commandSource, commands.size(), dataSource);
  Command11 c;
  Outcome outcome;
  // The outcome is tested before the kind, so c is not looked at after a failure. Commands decoded
  // before the failure have already gone to out by then.
  while ((outcome = decoder.next(c)).ok() && c.kind != Command11::Kind::kEnd) {
    // The copies outlive the decoder and both sources, which are locals of this function. Callers
    // may compare their kinds and numbers, but must not follow their data or map pointers.
    if (out) out->push_back(c);
  }
  if (error) *error = decoder.error();
  return outcome;
}

TEST(CommandDecoderTest, DecodesEveryForm) {
  Payload11Builder b;
  b.move(1, 2, 3).fill(4, 5, 6).resize(7);
  // The stored length is the count minus one, so 300 is stored as 299, which no longer fits one
  // byte. The offset has a different value in each of its eight bytes, so a dropped or swapped
  // byte would show.
  b.write(0x1F, 0x1122334455667788, Bytes(300, 9));  // relative, 8-byte offset, 2-byte length
  // 70000 is above 65535 and so needs an offset wider than two bytes. 65536 is the largest count a
  // two-byte length can give, stored as 65535.
  b.addAbsolute(70000, {1, 2}).addRelative(3, Bytes(65536, 4)).end();
  std::vector<Command11> commands;
  ASSERT_EQ(decodeAll(b.commands(), b.data(), &commands), Outcome::kDone);
  // Six and not seven, because decodeAll stops at CMD_END without storing it.
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_EQ(commands[0].kind, Command11::Kind::kMove);
  EXPECT_EQ(commands[0].source + commands[0].destination + commands[0].length, 6u);
  EXPECT_EQ(commands[1].kind, Command11::Kind::kFill);
  EXPECT_EQ(commands[1].offset, 4u);
  EXPECT_EQ(commands[1].count, 5u);
  EXPECT_EQ(commands[1].value, 6);
  EXPECT_EQ(commands[2].size, 7u);
  EXPECT_EQ(commands[3].kind, Command11::Kind::kWrite);
  EXPECT_FALSE(commands[3].absolute());
  EXPECT_EQ(commands[3].offset, 0x1122334455667788u);
  EXPECT_EQ(commands[3].count, 300u);
  EXPECT_EQ(commands[4].kind, Command11::Kind::kAdd);
  EXPECT_TRUE(commands[4].absolute());
  EXPECT_EQ(commands[4].offset, 70000u);
  EXPECT_EQ(commands[5].count, 65536u);
  EXPECT_EQ(commands[5].code, 0x29);  // relative, 1-byte offset, 2-byte length
}

// A long stream crosses the decoder's buffer many times; data arrives in order.
TEST(CommandDecoderTest, LongStreamsDecodeInOrder) {
  Payload11Builder b;
  // The offsets run from 0 to 299 and so pass 255, the limit of a one-byte offset. Each write
  // carries the low and the high byte of i as its data.
  for (uint32_t i = 0; i < 50000; ++i)
    b.writeRelative(i % 300, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
  b.end();
  std::vector<Command11> commands;
  // kDone also means that the 100000 data bytes were used up exactly, since leftover data makes
  // CMD_END fail.
  ASSERT_EQ(decodeAll(b.commands(), b.data(), &commands), Outcome::kDone);
  ASSERT_EQ(commands.size(), 50000u);
  // The step is no multiple of 300, so the probes meet different offsets: 0, then 4999 % 300 =
  // 199, then 9998 % 300 = 98, and so on.
  for (uint32_t i = 0; i < 50000; i += 4999) {
    EXPECT_EQ(commands[i].offset, i % 300);
  }
}

TEST(CommandDecoderTest, ShiftMapsAndCodeAdds) {
  Payload11Builder b;
  // A range is its first address, its length and its shift. The first two touch at 0x1100. The
  // third has the greatest length that is accepted, 2^32 - 1, and so ends before 0x1'FFFE'FFFF.
  b.shiftMap(kShiftMapX86_64,
             {{0x1000, 0x100, 0x10}, {0x1100, 5, static_cast<uint32_t>(-3)}, {0xFFFF'0000, 0xFFFF'FFFF, 7}});
  // The last argument is a distance from the previous code add's old address, starting from 0.
  // This gives 0x1234, then 0x1234 - 0x34 = 0x1200; the counts of 3 and 300 bytes do not enter
  // into it.
  b.codeAdd(40, {1, 2, 3}, 0x1234).codeAdd(300, Bytes(300, 1), -0x34);
  b.shiftMap(0, {{0x10, 1, 1}}).codeAdd(0, {9}, 5).end();
  MemorySource commandSource(b.commands()), dataSource(b.data());
  // The decoder is driven by hand because the map must be read while the decoder still exists, and
  // before the next shift map replaces it.
  CommandDecoder decoder(commandSource, b.commands().size(), dataSource);
  Command11 c;
  uint32_t shift = 0;
  ASSERT_EQ(decoder.next(c), Outcome::kDone);
  EXPECT_EQ(c.kind, Command11::Kind::kShiftMap);
  ASSERT_TRUE(c.prediction.map);
  EXPECT_TRUE(c.prediction.map->x86_64());
  EXPECT_EQ(c.prediction.map->size(), 3u);
  // Each range's ends, and its shift.
  const std::pair<uint64_t, int64_t> probes[] = {{0xFFF, -1},        {0x1000, 0x10},         {0x10FF, 0x10},
                                                 {0x1104, -3},       {0x1105, -1},           {0xFFFF'0000, 7},
                                                 {0x1'FFFE'FFFE, 7}, {0x1'FFFE'FFFF, -1}};
  for (auto [address, expected] : probes) {
    SCOPED_TRACE(address);
    // An expected value of -1 stands for an address in no range. That is unambiguous only because
    // no range in this map has the shift -1.
    EXPECT_EQ(c.prediction.map->find(address, shift), expected != -1);
    if (expected != -1) {
      // Shifts are compared as 32-bit unsigned values, so -3 is 0xFFFFFFFD on both sides.
      EXPECT_EQ(shift, static_cast<uint32_t>(expected));
    }
  }
  ASSERT_EQ(decoder.next(c), Outcome::kDone);
  EXPECT_EQ(c.kind, Command11::Kind::kCodeAdd);
  EXPECT_TRUE(c.absolute());
  EXPECT_EQ(c.offset, 40u);
  EXPECT_EQ(c.count, 3u);
  EXPECT_EQ(c.prediction.oldAddress, 0x1234u);
  EXPECT_EQ(c.data[2], 3);
  ASSERT_EQ(decoder.next(c), Outcome::kDone);
  EXPECT_EQ(c.prediction.oldAddress, 0x1200u);
  EXPECT_EQ(c.count, 300u);
  // The second map replaces the first; addresses go on from the last code add.
  ASSERT_EQ(decoder.next(c), Outcome::kDone);
  EXPECT_FALSE(c.prediction.map->x86_64());
  EXPECT_EQ(c.prediction.map->size(), 1u);
  ASSERT_EQ(decoder.next(c), Outcome::kDone);
  // 0x1200 + 5: a new shift map does not reset the old address.
  EXPECT_EQ(c.prediction.oldAddress, 0x1205u);
  EXPECT_TRUE(c.prediction.map->find(0x10, shift));
  EXPECT_EQ(shift, 1u);
  // 0x1000 was in the first map. Finding it now would mean that the ranges had been merged instead
  // of replaced.
  EXPECT_FALSE(c.prediction.map->find(0x1000, shift));
  ASSERT_EQ(decoder.next(c), Outcome::kDone);
  EXPECT_EQ(c.kind, Command11::Kind::kEnd);
}

TEST(CommandDecoderTest, DamagedShiftMaps) {
  // The count is written as given, whatever the number of fields, so a case can announce more
  // ranges than it holds. With kMaxShiftRanges + 1 and no fields, the error has to come from the
  // count itself, before a range is read.
  auto map = [](uint8_t flags, uint64_t count, std::vector<uint64_t> fields) {
    Payload11Builder b;
    b.rawCommands({CMD_SHIFT_MAP, flags}).putVarint(count);
    // A range's fields are its gap from the previous range's end, its length and its zigzag shift.
    // The raw shift 2^32 therefore means +2^31, one more than a signed 32-bit value holds. In the
    // 2^64 case the first range ends at 2^63, the second starts at 2^64 - 1, and its 4 bytes run
    // over.
    for (uint64_t f : fields) b.putVarint(f);
    return b.end().commands();
  };
  struct Case {
    const char* name;
    Bytes commands;
    const char* error;
  } cases[] = {
      {"unknown flags", map(2, 1, {0, 1, 0}), "unknown flags"},
      {"no ranges", map(1, 0, {}), "too many or no ranges"},
      {"too many ranges", map(1, kMaxShiftRanges + 1, {}), "too many or no ranges"},
      {"cut in its ranges", map(1, 2, {0, 1, 0}), "cut or malformed"},
      {"cut in its flags", {CMD_SHIFT_MAP}, "runs past the end"},
      {"a varint that is not minimal", Bytes{CMD_SHIFT_MAP, 1, 0x81, 0x00, CMD_END}, "cut or malformed"},
      {"an empty range", map(1, 1, {0, 0, 0}), "out of bounds"},
      {"a range of 2^32 bytes", map(1, 1, {0, uint64_t{1} << 32, 0}), "out of bounds"},
      {"a shift wider than 32 bits", map(1, 1, {0, 1, uint64_t{1} << 32}), "out of bounds"},
      {"ranges past 2^64", map(1, 2, {(uint64_t{1} << 63) - 1, 1, 0, (uint64_t{1} << 63) - 1, 4, 0}), "out of bounds"},
      {"a code add before any map", Payload11Builder().codeAdd(0, {1}, 0).end().commands(), "before any shift map"},
      {"a code add cut in its address", Bytes{CMD_CODE_ADD, 0, 0}, "runs past the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // The single data byte is there for the code add before any map, so that only the map is
    // lacking. The other cases fail before leftover data could matter.
    EXPECT_EQ(decodeAll(c.commands, {1}, nullptr, &error), Outcome::kPatchDamaged);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(CommandDecoderTest, StreamsThatDoNotFit) {
  Payload11Builder one;
  // There is deliberately no end() here: the write and its three data bytes fit each other, and
  // only CMD_END is absent.
  one.writeAbsolute(0, {1, 2, 3});
  struct Case {
    const char* name;
    Bytes commands;
    Bytes data;
    Outcome outcome;
    const char* error;
    // Just one case sets this, to 0, so that the first read fails. Its bytes are a complete resize
    // and CMD_END, which leaves the failed read as the only cause.
    size_t failAt = SIZE_MAX;
  } cases[] = {
      {"empty command stream", {}, {}, Outcome::kPatchDamaged, "ends before CMD_END"},
      {"no CMD_END", one.commands(), one.data(), Outcome::kPatchDamaged, "ends before CMD_END"},
      {"move cut short", {CMD_MOVE, 1, 2, 3}, {}, Outcome::kPatchDamaged, "runs past the end"},
      {"fill cut short", {CMD_FILL, 1}, {}, Outcome::kPatchDamaged, "runs past the end"},
      {"resize cut short", {CMD_RESIZE}, {}, Outcome::kPatchDamaged, "runs past the end"},
      {"write fields cut short", {0x11, 0}, {}, Outcome::kPatchDamaged, "runs past the end"},
      {"data stream ends early",
       {0x10, 0, 4, CMD_END},
       {1, 2},
       Outcome::kPatchDamaged,
       "data stream ends early"},
      {"bytes after CMD_END", {CMD_END, CMD_END}, {}, Outcome::kPatchDamaged, "bytes follow CMD_END"},
      {"data left over", {0x10, 0, 0, CMD_END}, {1, 2}, Outcome::kPatchDamaged, "no command uses"},
      {"command stream can't be read",
       {CMD_RESIZE, 0, 0, 0, 0, 0, 0, 0, 0, CMD_END},
       {},
       Outcome::kPatchDamaged,
       "can't be read",
       0},
      {"CMD_VERIFY is no 1.1 command", {CMD_VERIFY}, {}, Outcome::unknownCommand(CMD_VERIFY), ""},
      {"undefined 06", {0x06}, {}, Outcome::unknownCommand(0x06), ""},
      {"undefined 40", {0x40}, {}, Outcome::unknownCommand(0x40), ""},
      {"undefined FF", {0xFF}, {}, Outcome::unknownCommand(0xFF), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // For undefined bytes the outcome carries the byte itself, so the comparison also proves which
    // one was refused. 0x40 is among them, although the compact encoding uses it for a code add.
    EXPECT_EQ(decodeAll(c.commands, c.data, nullptr, &error, c.failAt), c.outcome);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace selfpatch::testing
