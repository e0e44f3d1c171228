// The compact command encoding (kCompactCommands) through the applier's
// decoder, on streams held in memory: each form and its cursor, the bytes
// inline or from the data stream, and every way a compact stream can be
// malformed. The bytes are written out by hand here, apart from the creator.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/command_decoder.h"
#include "support/memory_source.h"
#include "support/payload_builder.h"

namespace selfpatch::testing {
namespace {


struct Decoded {
  Outcome outcome;
  std::string error;
  std::vector<Command11> commands;  // before CMD_END
  // This runs parallel to commands, with an empty entry for a command that has no bytes, so the
  // same index serves both.
  std::vector<Bytes> data;          // each write's or add's bytes
};

Decoded decodeAll(const Bytes& commands, const Bytes& data, bool dataInline) {
  MemorySource commandSource(commands), dataSource(data);
  // The fourth argument selects the compact encoding. The fifth says whether a command's bytes
  // follow its fields or come from the data source.
  CommandDecoder decoder(commandSource, commands.size(), dataSource, true, dataInline);
  Decoded d;
  Command11 c;
  while ((d.outcome = decoder.next(c)).ok() && c.kind != Command11::Kind::kEnd) {
    d.commands.push_back(c);
    // The bytes are copied at once, before the next call to next() and before the decoder goes
    // away. Pushing an empty entry for the other commands keeps the two vectors in step.
    d.data.push_back(c.data ? Bytes(c.data, c.data + c.count) : Bytes{});
  }
  d.error = decoder.error();
  // The commands returned still hold their map pointers, but the decoder is gone after this. A
  // test that looks into a shift map has to run the decoder itself.
  return d;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A varint (the identity's LEB128) of value.
Bytes v(uint64_t value) {
  Bytes out;
  do {
    // The low seven bits go first, and 0x80 marks that more follow: 300 becomes AC 02. The loop
    // tests at its end so that 0 still gives one byte, 00.
    out.push_back(static_cast<uint8_t>((value & 0x7F) | (value >= 0x80 ? 0x80 : 0)));
    value >>= 7;
  } while (value > 0);
  return out;
}
// A zigzag varint of delta.
Bytes z(int64_t delta) { return v(delta >= 0 ? uint64_t(delta) * 2 : uint64_t(-(delta + 1)) * 2 + 1); }

using K = Command11::Kind;

// Offsets are zigzag distances from the cursor, the end of the last command that wrote. A move's
// source is a distance from its own destination instead: 100 - 90 = 10. A short form keeps the
// count minus one in its low six bits, so 0x82 is a write of 3 and 0xFF an add of 64. The long
// forms store the count minus one as a varint before the offset.
TEST(CompactCommandDecoderTest, EveryFormAndTheCursor) {
  // 65536 is the largest write or add accepted; the malformed streams below include one of 65537.
  const Bytes big(65536, 0x5A);
  // Cursor: 0 → move ends at 300 → fill ends at 310 → write at 305 ends at
  // 308 → resize keeps it → add of 65536 at 0 → write at 2^62.
  const Bytes commands = cat({
      {CMD_MOVE},
      z(100),
      z(-90),
      v(200),  // destination 100, source 10, length 200
      {CMD_FILL},
      z(2),
      v(8),
      {0xEE},  // offset 302, count 8
      {0x82},
      z(-5),
      {1, 2, 3},  // short write of 3 at 305
      {CMD_RESIZE},
      v(1000),  //
      {CMD_COMPACT_ADD},
      v(65535),
      z(-308),
      big,  // add of 65536 at 0
      {0xFF},
      z(0),
      Bytes(64, 7),  // short add of 64 at 65536
      {CMD_COMPACT_WRITE},
      v(64),
      z(int64_t{1} << 40),
      Bytes(65, 9),  // long write of 65 bytes
      {CMD_END},
  });
  const Decoded d = decodeAll(commands, {}, true);
  ASSERT_EQ(d.outcome, Outcome::kDone) << d.error;
  // Two of these sit at the limit of the short forms: the add of 64 bytes still fits one, and the
  // write of 65 needs the long form.
  ASSERT_EQ(d.commands.size(), 7u);
  const auto& c = d.commands;
  EXPECT_EQ(c[0].kind, K::kMove);
  EXPECT_EQ(c[0].destination, 100u);
  EXPECT_EQ(c[0].source, 10u);
  EXPECT_EQ(c[0].length, 200u);
  EXPECT_EQ(c[1].kind, K::kFill);
  EXPECT_EQ(c[1].offset, 302u);
  EXPECT_EQ(c[1].count, 8u);
  EXPECT_EQ(c[1].value, 0xEE);
  EXPECT_EQ(c[2].kind, K::kWrite);
  // The decoder resolves the cursor itself, so the commands come out with absolute offsets, and
  // whoever applies them needs no cursor.
  EXPECT_TRUE(c[2].absolute());
  EXPECT_EQ(c[2].offset, 305u);
  EXPECT_TRUE(d.data[2] == Bytes({1, 2, 3}));
  EXPECT_EQ(c[3].kind, K::kResize);
  EXPECT_EQ(c[3].size, 1000u);
  EXPECT_EQ(c[4].kind, K::kAdd);
  EXPECT_TRUE(c[4].absolute());
  // The fill ended at 310, so the short write is at 305 and ends at 308. The resize does not move
  // the cursor, and 308 - 308 gives 0.
  EXPECT_EQ(c[4].offset, 0u);
  EXPECT_TRUE(d.data[4] == big);
  EXPECT_EQ(c[5].kind, K::kAdd);
  EXPECT_EQ(c[5].offset, 65536u);
  EXPECT_EQ(c[5].count, 64u);
  EXPECT_EQ(c[6].kind, K::kWrite);
  // 65600 is the end of the short add: 65536 + 64.
  EXPECT_EQ(c[6].offset, 65600u + (uint64_t{1} << 40));
  EXPECT_TRUE(d.data[6] == Bytes(65, 9));
}

// A shift map has the fixed form's body; a code add the fixed form's
// varint(s) after its count and offset, and moves the cursor like an add.
TEST(CompactCommandDecoderTest, ShiftMapsAndCodeAdds) {
  // Two ranges: [0x1000, 0x1100) shifted by 0x10, [0x1100, 0x1105) by -3.
  const Bytes map = cat({{CMD_SHIFT_MAP, kShiftMapX86_64}, v(2), v(0x1000), v(0x100), z(0x10), v(0), v(5), z(-0x13)});
  // A code add's varint holds the zigzag distance from the previous old address, shifted left by
  // two, with the form in the low two bits: 0 instructions, 1 pointers, 3 base-relative. Thus 0x34
  // * 2 - 1 is the zigzag of -0x34. Form 3 alone is followed by a second varint for the base. The
  // cursor goes from 11 to 10, on to 13, then 20, 120 and 121, and z(-121) brings it back to 0.
  const Bytes commands = cat({
      {0x80}, z(10), {1},                                        // write at 10: cursor 11
      map,                                                       // cursor stays 11
      {0x42}, z(-1), v((0x1234 * 2) << 2 | 0), {1, 2, 3},        // code add of 3 at 10, instructions
      {CMD_COMPACT_CODE_ADD}, v(99), z(7), v((0x34 * 2 - 1) << 2 | 3), z(-8), Bytes(100, 4),  // at 20, base-relative
      {0xC0}, z(0), {5},                                         // a plain add at 120
      {CMD_SHIFT_MAP, 0}, v(1), v(0x10), v(1), z(1),             // a second map replaces the first
      {0x40}, z(-121), v(5 * 2 << 2 | 1), {6},                   // code add of 1 at 0, pointers
      {CMD_END},
  });
  // The decoder holds the map its commands point to: read them while it lives.
  MemorySource commandSource(commands), dataSource({});
  CommandDecoder decoder(commandSource, commands.size(), dataSource, true, true);
  Decoded d;
  Command11 command;
  uint32_t shift = 0;
  while ((d.outcome = decoder.next(command)).ok() && command.kind != K::kEnd) {
    // One command stored means that this is the second, the first shift map. It is checked inside
    // the loop because the second map replaces it before the loop ends.
    if (d.commands.size() == 1) {
      EXPECT_EQ(command.kind, K::kShiftMap);
      EXPECT_EQ(command.code, CMD_SHIFT_MAP);
      ASSERT_NE(command.prediction.map, nullptr);
      EXPECT_TRUE(command.prediction.map->x86_64());
      EXPECT_EQ(command.prediction.map->size(), 2u);
      EXPECT_TRUE(command.prediction.map->find(0x1104, shift));
      // A range's shift is stored as the distance from the shift before it: 0x10 - 0x13 = -3. The
      // address 0x1104 is the last one in the second range.
      EXPECT_EQ(shift, static_cast<uint32_t>(-3));
    }
    d.commands.push_back(command);
    d.data.push_back(command.data ? Bytes(command.data, command.data + command.count) : Bytes{});
  }
  ASSERT_EQ(d.outcome, Outcome::kDone) << decoder.error();
  ASSERT_EQ(d.commands.size(), 7u);
  const auto& c = d.commands;
  EXPECT_EQ(c[2].kind, K::kCodeAdd);
  EXPECT_TRUE(c[2].absolute());
  // The short form's byte was 0x42. Short and long code adds both report CMD_CODE_ADD, and the
  // count is found in count alone.
  EXPECT_EQ(c[2].code, CMD_CODE_ADD);
  EXPECT_EQ(c[2].offset, 10u);
  EXPECT_EQ(c[2].count, 3u);
  EXPECT_TRUE(d.data[2] == Bytes({1, 2, 3}));
  EXPECT_EQ(c[2].prediction.oldAddress, 0x1234u);
  EXPECT_EQ(c[2].prediction.form, CodeForm::kInstructions);
  EXPECT_EQ(c[3].kind, K::kCodeAdd);
  EXPECT_EQ(c[3].offset, 20u);
  EXPECT_EQ(c[3].count, 100u);
  EXPECT_TRUE(d.data[3] == Bytes(100, 4));
  EXPECT_EQ(c[3].prediction.oldAddress, 0x1200u);
  EXPECT_EQ(c[3].prediction.form, CodeForm::kBaseRelative);
  // The base is stored as a distance from this command's own old address: 0x1200 - 8 = 0x11F8.
  EXPECT_EQ(c[3].prediction.base, 0x1200u - 8);
  EXPECT_EQ(c[4].kind, K::kAdd);
  EXPECT_EQ(c[4].offset, 120u);
  // A plain add gets no map, even though one is in force at this point.
  EXPECT_EQ(c[4].prediction.map, nullptr);
  EXPECT_EQ(c[6].kind, K::kCodeAdd);
  EXPECT_EQ(c[6].offset, 0u);
  // 0x1200 + 5: the old address goes on from the last code add, past the plain add and the second
  // map between them.
  EXPECT_EQ(c[6].prediction.oldAddress, 0x1205u);
  EXPECT_EQ(c[6].prediction.form, CodeForm::kPointers);
  // The map the last code add predicts from: the second one.
  ASSERT_NE(c[6].prediction.map, nullptr);
  EXPECT_FALSE(c[6].prediction.map->x86_64());
  EXPECT_TRUE(c[6].prediction.map->find(0x10, shift));
  EXPECT_EQ(shift, 1u);
  EXPECT_FALSE(c[6].prediction.map->find(0x1000, shift));
}

// Without kDataInline the bytes come from the data stream, in command order.
TEST(CompactCommandDecoderTest, BytesFromTheDataStream) {
  // The counts are 2, 1 and 100, the same 103 bytes that data holds. The cursor goes from 12 to
  // 13, and z(-13) takes the last write back to 0.
  const Bytes commands = cat({{0x81}, z(10), {0xC0}, z(0), {CMD_COMPACT_WRITE}, v(99), z(-13), {CMD_END}});
  Bytes data = {1, 2, 3};
  data.insert(data.end(), 100, 4);
  const Decoded d = decodeAll(commands, data, false);
  ASSERT_EQ(d.outcome, Outcome::kDone) << d.error;
  ASSERT_EQ(d.commands.size(), 3u);
  // With no bytes in between, the next command starts directly after the fields. A decoder that
  // skipped inline bytes here would lose its place.
  EXPECT_EQ(d.commands[0].offset, 10u);
  EXPECT_TRUE(d.data[0] == Bytes({1, 2}));
  EXPECT_EQ(d.commands[1].kind, K::kAdd);
  EXPECT_EQ(d.commands[1].offset, 12u);
  EXPECT_TRUE(d.data[1] == Bytes({3}));
  EXPECT_EQ(d.commands[2].offset, 0u);
  EXPECT_TRUE(d.data[2] == Bytes(100, 4));
}

TEST(CompactCommandDecoderTest, MalformedStreams) {
  // Nine bytes of seven bits are the longest varint accepted, so no single field can pass 2^63 -
  // 1. Reaching 2^63 takes a sum. The fill of this length would end at 2^63 - 1, and the fill
  // after it starts one further.
  const Bytes maxVarint = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};  // 2^63 - 1
  // The cases keep pointers into this string, so it has to be declared before them and stay
  // unchanged.
  const std::string field = "field is malformed";
  struct Case {
    const char* name;
    // The sums are chosen so that one bound breaks. The move whose source passes 2^63 has its
    // destination at 0, ending at 3 * 2^61 + 1, while its source ends at 2^61 + 3 * 2^61 + 1. In
    // the case with the write, the fill would bring the cursor to 2^63 - 1, and a single byte more
    // reaches 2^63.
    Bytes commands;
    // 0x83 asks for 4 bytes. The same 3 bytes are too few in either place, but the error names the
    // stream that ran out.
    Bytes data;
    // With the data inline, the data stream has to be empty: even one byte in it is refused as
    // data that no command uses.
    bool dataInline;
    // The byte codes differ between the encodings: 0x18 is a relative write in the fixed form but
    // unknown here, and 01, which is CMD_VERIFY, is unknown in both.
    Outcome outcome;
    const char* error;
  } cases[] = {
      {"empty stream", {}, {}, true, Outcome::kPatchDamaged, "ends before CMD_END"},
      {"no CMD_END", cat({{0x80}, z(0), {1}}), {}, true, Outcome::kPatchDamaged, "ends before CMD_END"},
      {"bytes after CMD_END", {CMD_END, CMD_END}, {}, true, Outcome::kPatchDamaged, "bytes follow CMD_END"},
      {"varint cut off", {CMD_RESIZE, 0x80}, {}, true, Outcome::kPatchDamaged, field.c_str()},
      {"varint not minimal",
       {CMD_RESIZE, 0x81, 0x00, CMD_END},
       {},
       true,
       Outcome::kPatchDamaged,
       field.c_str()},
      {"varint of ten bytes",
       cat({{CMD_RESIZE}, Bytes(9, 0x80), {0x01, CMD_END}}),
       {},
       true,
       Outcome::kPatchDamaged,
       field.c_str()},
      {"offset below 0", cat({{0x80}, z(-1), {1, CMD_END}}), {}, true, Outcome::kPatchDamaged, field.c_str()},
      {"move source below 0",
       cat({{CMD_MOVE}, z(5), z(-6), v(1), {CMD_END}}),
       {},
       true,
       Outcome::kPatchDamaged,
       field.c_str()},
      {"move source end at 2^63",
       cat({{CMD_MOVE}, z(0), z(int64_t{1} << 61), v((uint64_t{3} << 61) + 1), {CMD_END}}),
       {},
       true,
       Outcome::kPatchDamaged,
       field.c_str()},
      {"fill end at 2^63",
       cat({{CMD_FILL}, z(0), maxVarint, {0}, {CMD_FILL}, z(1), v(0), {0}, {CMD_END}}),
       {},
       true,
       Outcome::kPatchDamaged,
       field.c_str()},
      {"write past 2^63 from the cursor",
       cat({{CMD_FILL}, z((int64_t{1} << 62) - 1), v(uint64_t{1} << 62), {0}, {0x80}, z(0), {1}, {CMD_END}}),
       {},
       true,
       Outcome::kPatchDamaged,
       field.c_str()},
      {"fill value missing", cat({{CMD_FILL}, z(0), v(1)}), {}, true, Outcome::kPatchDamaged, field.c_str()},
      {"long write of kMaxLiteral + 1",
       cat({{CMD_COMPACT_WRITE}, v(65536), z(0)}),
       {},
       true,
       Outcome::kPatchDamaged,
       field.c_str()},
      {"inline bytes cut short",
       cat({{0x83}, z(0), {1, 2, 3}}),
       {},
       true,
       Outcome::kPatchDamaged,
       "run past the end of the command stream"},
      {"data stream ends early",
       cat({{0x83}, z(0), {CMD_END}}),
       {1, 2, 3},
       false,
       Outcome::kPatchDamaged,
       "data stream ends early"},
      {"data left over",
       cat({{0x80}, z(0), {CMD_END}}),
       {1, 2},
       false,
       Outcome::kPatchDamaged,
       "no command uses"},
      {"data stream not empty with the data inline",
       cat({{0x80}, z(0), {1, CMD_END}}),
       {1},
       true,
       Outcome::kPatchDamaged,
       "no command uses"},
      {"code add before any shift map",
       cat({{0x40}, z(0), v(0), {1}, {CMD_END}}),
       {},
       true,
       Outcome::kPatchDamaged,
       "before any shift map"},
      {"code add cut in its address",
       cat({{CMD_SHIFT_MAP, 0}, v(1), v(0), v(1), v(0), {0x40}, z(0), {0x80}}),
       {},
       true,
       Outcome::kPatchDamaged,
       field.c_str()},
      {"code add without its base",
       cat({{CMD_SHIFT_MAP, 0}, v(1), v(0), v(1), v(0), {0x40}, z(0), v(3)}),
       {},
       true,
       Outcome::kPatchDamaged,
       field.c_str()},
      {"code add below 0",
       cat({{CMD_SHIFT_MAP, 0}, v(1), v(0), v(1), v(0), {0x40}, z(-1), v(0), {1, CMD_END}}),
       {},
       true,
       Outcome::kPatchDamaged,
       field.c_str()},
      {"long code add of kMaxLiteral + 1",
       cat({{CMD_SHIFT_MAP, 0}, v(1), v(0), v(1), v(0), {CMD_COMPACT_CODE_ADD}, v(65536), z(0), v(0)}),
       {},
       true,
       Outcome::kPatchDamaged,
       field.c_str()},
      {"code add's bytes cut short",
       cat({{CMD_SHIFT_MAP, 0}, v(1), v(0), v(1), v(0), {0x41}, z(0), v(0), {1}}),
       {},
       true,
       Outcome::kPatchDamaged,
       "run past the end of the command stream"},
      {"code add's bytes missing from the data stream",
       cat({{CMD_SHIFT_MAP, 0}, v(1), v(0), v(1), v(0), {0x41}, z(0), v(0), {CMD_END}}),
       {1},
       false,
       Outcome::kPatchDamaged,
       "data stream ends early"},
      {"shift map with unknown flags",
       cat({{CMD_SHIFT_MAP, 2}, v(1), v(0), v(1), v(0), {CMD_END}}),
       {},
       true,
       Outcome::kPatchDamaged,
       "unknown flags"},
      {"shift map with no ranges", cat({{CMD_SHIFT_MAP, 0}, v(0), {CMD_END}}), {}, true, Outcome::kPatchDamaged,
       "too many or no ranges"},
      {"shift map cut in its ranges",
       cat({{CMD_SHIFT_MAP, 0}, v(2), v(0), v(1), v(0)}),
       {},
       true,
       Outcome::kPatchDamaged,
       "cut or malformed"},
      {"shift map with an empty range",
       cat({{CMD_SHIFT_MAP, 0}, v(1), v(0), v(0), v(0), {CMD_END}}),
       {},
       true,
       Outcome::kPatchDamaged,
       "out of bounds"},
      {"shift map cut in its flags", {CMD_SHIFT_MAP}, {}, true, Outcome::kPatchDamaged, "runs past the end"},
      {"01 is no compact command", {0x01}, {}, true, Outcome::unknownCommand(0x01), ""},
      {"fixed-width write 18", {0x18, 0, 0}, {}, true, Outcome::unknownCommand(0x18), ""},
      {"undefined 06", {0x06}, {}, true, Outcome::unknownCommand(0x06), ""},
      {"undefined 31", {0x31}, {}, true, Outcome::unknownCommand(0x31), ""},
      {"undefined 3F", {0x3F}, {}, true, Outcome::unknownCommand(0x3F), ""},
  };
  // Most cases with a code add begin with a valid map of one range of one byte with shift 0.
  // Without it they would risk failing for want of a map instead of for the damage they name. v(3)
  // is distance 0 in form 3, so there the base is what is lacking.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decodeAll(c.commands, c.data, c.dataInline);
    EXPECT_EQ(d.outcome, c.outcome);
    // The text is matched in part, which tells apart the many cases that share the outcome
    // kPatchDamaged.
    EXPECT_NE(d.error.find(c.error), std::string::npos) << d.error;
  }
}

}  // namespace
}  // namespace selfpatch::testing
