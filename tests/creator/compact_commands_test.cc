// The compact command encoding as the creator makes it: the same commands as
// the fixed-width stream it comes from (whose relative offsets follow the
// target's position rules), and small patches that take it apply to NEW.
#include "creator/compact_commands.h"

#include <gtest/gtest.h>

#include <cstring>

#include "creator/add_stream.h"
#include "creator/byte_sink.h"
#include "creator/payload11_creator.h"
#include "engine/command_decoder.h"
#include "make_and_apply.h"
#include "pair_generator.h"
#include "support/memory_source.h"
#include "support/payload11_builder.h"

namespace selfpatch::creator::testing {
namespace {

using selfpatch::testing::MemorySource;
using selfpatch::testing::Payload11Builder;

// A command with its offsets absolute and its bytes, for comparing.
struct Resolved {
  Command11::Kind kind;
  uint64_t a, b, c;
  Bytes data;
  // A code add's prediction: OLD's address, form and base; a shift map's flag.
  uint64_t address = 0, form = 0, base = 0;
  bool operator==(const Resolved&) const = default;
};

// The commands of a stream; relative offsets of the fixed-width encoding
// resolved by the target's position rules (written out here on their own).
// adds: the add stream, where the payload has one.
std::vector<Resolved> resolve(const Bytes& commands, const Bytes& data, bool compact, bool dataInline,
                              const Bytes* adds = nullptr) {
  MemorySource commandSource(commands), dataSource(data), addSource(adds ? *adds : Bytes{});
  CommandDecoder decoder(commandSource, commands.size(), dataSource, compact, dataInline,
                         adds ? &addSource : nullptr);
  std::vector<Resolved> out;
  uint64_t position = 0;
  Command11 c;
  while (decoder.next(c).ok() && c.kind != Command11::Kind::kEnd) {
    switch (c.kind) {
      case Command11::Kind::kMove:
        out.push_back({c.kind, c.source, c.destination, c.length, {}});
        if (c.length > 0 && c.source > c.destination) position = c.destination + c.length;
        if (c.length > 0 && c.source < c.destination)
          position = c.destination + (c.length - 1) % (1 << 20) + 1;
        break;
      case Command11::Kind::kFill:
        out.push_back({c.kind, c.offset, c.count, c.value, {}});
        position = c.offset + c.count;
        break;
      case Command11::Kind::kResize:
        out.push_back({c.kind, c.size, 0, 0, {}});
        break;
      case Command11::Kind::kShiftMap:
        out.push_back({c.kind, c.prediction.map->size(), c.prediction.map->x86_64(), 0, {}});
        break;
      default: {
        const uint64_t at = c.absolute() ? c.offset : position + c.offset;
        out.push_back({c.kind, at, c.count, 0, Bytes(c.data, c.data + c.count)});
        if (c.kind == Command11::Kind::kCodeAdd) {
          out.back().address = c.prediction.oldAddress;
          out.back().form = static_cast<uint64_t>(c.prediction.form);
          out.back().base = c.prediction.base;
        }
        position = at + c.count;
      }
    }
  }
  EXPECT_EQ(c.kind, Command11::Kind::kEnd) << decoder.error();
  return out;
}

// The builder's commands in the compact encoding, with the data in its own
// stream and inline: smaller, and the same commands as the fixed form's;
// and both with the bytes of adds in an add stream.
void expectCompactLikeFixed(const Payload11Builder& b, const std::vector<Resolved>& fixed) {
  for (bool dataInline : {false, true}) {
    SCOPED_TRACE(dataInline ? "data inline" : "data stream");
    Bytes compact;
    ASSERT_TRUE(compactCommands(b.commands(), b.data(), dataInline, compact));
    EXPECT_LT(compact.size(), b.commands().size() + (dataInline ? b.data().size() : 0));
    EXPECT_TRUE(resolve(compact, dataInline ? Bytes{} : b.data(), true, dataInline) == fixed);
  }
  // The bytes of adds apart (the add stream): the same commands in either
  // encoding.
  Bytes literals, adds, compact;
  ASSERT_TRUE(splitAddBytes(b.commands(), b.data(), literals, adds));
  EXPECT_EQ(literals, b.literals());
  EXPECT_EQ(adds, b.adds());
  ASSERT_TRUE(compactCommands(b.commands(), b.data(), false, compact));
  EXPECT_TRUE(resolve(b.commands(), literals, false, false, &adds) == fixed);
  EXPECT_TRUE(resolve(compact, literals, true, false, &adds) == fixed);
}

TEST(CompactCommandsTest, SameCommandsAsTheFixedWidthStream) {
  Payload11Builder b;
  b.move(0, 100000, 1500000).writeRelative(5, {1, 2, 3});     // backward: position 100000 + 476 ... + 1
  b.move(3000000, 10, 5000).write(0x1F, uint64_t(-20), {4});  // forward; 8-byte relative offset -20
  b.fill(7, 300, 0xAA).addRelative(0, Bytes(300, 5)).addAbsolute(1 << 30, Bytes(64, 6));
  b.resize(12345).writeRelative(2, Bytes(65536, 7)).move(50, 50, 9).writeAbsolute(0, Bytes(65, 8)).end();
  const std::vector<Resolved> fixed = resolve(b.commands(), b.data(), false, false);
  ASSERT_EQ(fixed.size(), 11u);
  EXPECT_EQ(fixed[1].a, 100000u + (1500000 - 1) % (1 << 20) + 1 + 5);
  EXPECT_EQ(fixed[3].a, 10u + 5000 - 20);
  expectCompactLikeFixed(b, fixed);
  // Streams that are cut: a shift map, a move.
  Bytes out;
  EXPECT_FALSE(compactCommands(Bytes{0x05, CMD_END}, {}, true, out));
  EXPECT_FALSE(compactCommands(Bytes{CMD_MOVE, 1, 2}, {}, true, out));
}

// Shift maps and code adds, short and long, of each
// prediction form, between plain commands that move the cursor.
TEST(CompactCommandsTest, ShiftMapsAndCodeAddsKeepTheirPredictions) {
  Payload11Builder b;
  b.writeAbsolute(1000, {1, 2});
  b.shiftMap(kShiftMapX86_64, {{0x1000, 0x100, 0x10}, {0x1100, 5, static_cast<uint32_t>(-3)}});
  b.codeAdd(40, {1, 2, 3}, 0x1234).codeAdd(300, Bytes(300, 1), -0x34, 3, -0x200);
  b.addRelative(2, Bytes(64, 5)).codeAdd(1 << 20, Bytes(65536, 2), 0x10000, 2);
  b.fill(10, 20, 0).shiftMap(0, {{0x10, 1, 1}}).codeAdd(5, {9}, 5, 1).codeAdd(0, Bytes(65, 3), -5, 3, 7);
  b.end();
  const std::vector<Resolved> fixed = resolve(b.commands(), b.data(), false, false);
  ASSERT_EQ(fixed.size(), 10u);
  EXPECT_EQ(fixed[3].base, 0x1200u - 0x200);
  EXPECT_EQ(fixed[3].form, 3u);
  expectCompactLikeFixed(b, fixed);
}

// Small patches made with compressed streams take the compact encoding
// (and the LZMA codec), and every one still turns OLD into NEW.
TEST(CompactCommandsTest, SmallPatchesTakeItAndApply) {
  std::vector<FilePair> pairs = editKinds(3);
  for (uint64_t seed = 300; seed < 306; ++seed) pairs.push_back(randomPair(seed, 20000));
  int compact = 0, inlined = 0, lzma = 0;
  for (const FilePair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    const PayloadSummary summary = makeAndApply(pair, Alignment::kFine, StreamCoding::kCompressed);
    compact += summary.compactCommands;
    inlined += summary.dataInline;
    lzma += summary.commandStream.codec == kCodecLzma;
  }
  EXPECT_GT(compact, 0);
  EXPECT_GT(lzma, 0);
  // The data inline rarely pays (the commands' bytes and NEW's mix badly in
  // one context); when it does, the patch applied above like the others.
  (void)inlined;
}

// An archive of OLD's size in members of 20,000 bytes, each updated in NEW
// and followed by 15,000 new bytes: made into a payload and applied.
void takesItAndApplies(size_t oldSize) {
  std::mt19937_64 rng(1717);
  FilePair pair;
  pair.oldData = randomBytes(rng, oldSize);
  for (size_t at = 0; at < pair.oldData.size(); at += 20000) {
    Bytes member(pair.oldData.begin() + static_cast<long>(at),
                 pair.oldData.begin() + static_cast<long>(at + 20000));
    for (size_t i = 0; i < member.size(); i += 5) member[i] = static_cast<uint8_t>(member[i] + 1 + i % 3);
    pair.newData.insert(pair.newData.end(), member.begin(), member.end());
    const Bytes fresh = randomBytes(rng, 15000);
    pair.newData.insert(pair.newData.end(), fresh.begin(), fresh.end());
  }
  const PayloadSummary summary = makeAndApply(pair, Alignment::kFine, StreamCoding::kCompressed);
  EXPECT_TRUE(summary.splitAdds) << summary.adds << " adds, " << summary.writes << " writes, data stream "
                                 << summary.dataStream.storedLength << " bytes stored";
  EXPECT_GT(summary.addStream.decodedLength, 0u);
}

// An archive of compressed members, one updated: NEW's own bytes that do not
// compress (its new members) among small differences over OLD's (mostly
// zeros). The creator puts the bytes of adds in their own stream, and the
// patch applies: for a small archive, and for one whose streams are large
// enough to be encoded at the same time as the data stream (more than 1 MiB).
TEST(AddStreamTest, AnArchiveOfCompressedMembersTakesItAndApplies) {
  for (size_t oldSize : {400000, 640000}) {
    SCOPED_TRACE(oldSize);
    takesItAndApplies(oldSize);
  }
}

}  // namespace
}  // namespace selfpatch::creator::testing
