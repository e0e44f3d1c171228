// Format 1.1 payloads from the fine alignment (suffix matcher; adds for
// compressed streams), applied by the engine in this process: every kind of
// edit, random edits and relocation-like pairs come out as NEW, and on the
// relocation-like pairs adds take the place of most writes.
#include <gtest/gtest.h>

#include "creator/aligned_commands.h"
#include "creator/byte_sink.h"
#include "creator/payload11_creator.h"
#include "creator/stream_encoder.h"
#include "payload/format.h"
#include "payload/identity_writer.h"
#include "make_and_apply.h"
#include "pair_generator.h"
#include "support/payload11_builder.h"
#include "support/temp_dir.h"

namespace selfpatch::creator::testing {
namespace {

using selfpatch::testing::TempDir;

// The streams of writeAlignedCommands, framed by the tests' own 1.1
// builder, applied by the engine.
void applyStreams(const FilePair& pair, const MemorySink& commands, const MemorySink& data) {
  Bytes payload = selfpatch::testing::Payload11Builder()
                      .rawCommands(commands.bytes())
                      .rawData(data.bytes())
                      .from(pair.oldData)
                      .to(pair.newData)
                      .build();
  TempDir dir;
  const std::string target = dir.file("target");
  selfpatch::testing::writeFile(target, pair.oldData);
  std::string output;
  EXPECT_TRUE(selfpatch::testing::applyInProcess(target, payload, &output)) << output;
  EXPECT_TRUE(selfpatch::testing::readFile(target) == pair.newData) << "the target became NEW";
}

// The same with adds, as for compressed streams.
void applyWithAdds(const FilePair& pair) {
  SCOPED_TRACE(pair.name + ", with adds");
  MemorySink commands;
  MemorySink data;
  writeAlignedCommands(pair.oldData, pair.newData, commands, data);
  applyStreams(pair, commands, data);
}

TEST(AlignedPayloadTest, EveryKindOfEditReproducesNew) {
  for (const FilePair& pair : editKinds(4)) {
    makeAndApply(pair);
    applyWithAdds(pair);
  }
}

TEST(AlignedPayloadTest, RandomEditsReproduceNew) {
  for (uint64_t seed = 400; seed < 440; ++seed) {
    FilePair pair = randomPair(seed, 40000);
    makeAndApply(pair);
    applyWithAdds(pair);
  }
}

// For compressed streams the relocated pointers and calls are added, in a
// few commands; stored, everything is written, in no more bytes than the
// block index makes.
TEST(AlignedPayloadTest, RelocatedPointersAndCodeAreAddedForCompressedStreams) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    for (const FilePair& pair : relocationKinds(seed)) {
      SCOPED_TRACE(pair.name);
      MemorySink commands;
      MemorySink data;
      AlignedSummary fine = writeAlignedCommands(pair.oldData, pair.newData, commands, data);
      applyStreams(pair, commands, data);
      PayloadSummary stored = makeAndApply(pair);
      PayloadSummary blocks = makeAndApply(pair, Alignment::kBlocks);
      EXPECT_GT(fine.adds, 0u);
      // What is written is the inserted bytes and little more.
      EXPECT_LE(fine.writtenBytes, (pair.newData.size() - pair.oldData.size()) * 2);
      EXPECT_LT(fine.writes + fine.adds, blocks.writes / 4);
      EXPECT_EQ(stored.adds, 0u);
      EXPECT_LE(stored.length, blocks.length);
    }
  }
}

// What the two streams of one way of coding cost once encoded, framing included.
uint64_t encodedLength(const FilePair& pair, StreamCost streams, uint64_t addJoinGap) {
  MemorySink commands;
  MemorySink data;
  writeAlignedCommands(pair.oldData, pair.newData, alignFiles(pair.oldData, pair.newData), commands, data, {},
                       streams, addJoinGap);
  const EncodedStream commandStream = encodeStream(commands.bytes(), StreamKind::kCommands);
  const EncodedStream dataStream = encodeStream(data.bytes(), StreamKind::kData);
  Payload11Identity identity;
  identity.oldSize = pair.oldData.size();
  identity.newSize = pair.newData.size();
  identity.commandsCodec = commandStream.codec;
  identity.commandsStored = commandStream.stored.size();
  identity.commandsDecoded = commands.size();
  identity.dataCodec = dataStream.codec;
  identity.dataDecoded = data.size();
  return kPayload11Frame + encodePayload11Identity(identity).size() + commandStream.stored.size() +
         dataStream.stored.size();
}

// An archive of incompressible members, each behind a header whose date
// changed, a few members replaced and one inserted: whether adds pay, and
// joined across how many agreeing bytes, shows only once the streams are
// encoded. The creator's payload is the cheapest of the ways it tries, and
// no larger than adds everywhere (as the cost model alone would choose) or
// writes everywhere; on compiled-code-like pairs it keeps the adds.
TEST(AlignedPayloadTest, CompressedPayloadIsTheCheapestWayOfCoding) {
  std::mt19937_64 rng(21);
  FilePair archive{"archive", {}, {}};
  for (int member = 0; member < 300; ++member) {
    Bytes header = {'P', 'K', 3, 4, 0x21, 0x5A, static_cast<uint8_t>(member), static_cast<uint8_t>(member >> 8)};
    Bytes body = randomBytes(rng, 200 + rng() % 1500);
    archive.oldData.insert(archive.oldData.end(), header.begin(), header.end());
    archive.oldData.insert(archive.oldData.end(), body.begin(), body.end());
    header[4] = 0x37;  // the new date
    header[5] = 0x5B;
    if (member % 50 == 7) body = randomBytes(rng, body.size() + 40);  // a changed member
    archive.newData.insert(archive.newData.end(), header.begin(), header.end());
    archive.newData.insert(archive.newData.end(), body.begin(), body.end());
    if (member == 100) {
      Bytes added = randomBytes(rng, 900);
      archive.newData.insert(archive.newData.end(), added.begin(), added.end());
    }
  }
  std::vector<FilePair> pairs = relocationKinds(4);
  pairs.push_back(archive);
  for (const FilePair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    PayloadSummary made = makeAndApply(pair, Alignment::kFine, StreamCoding::kCompressed);
    const uint64_t adds = encodedLength(pair, StreamCost::kCompressed, kAddJoinGap);
    const uint64_t writes = encodedLength(pair, StreamCost::kCompressedWrites, 0);
    EXPECT_LE(made.length, adds);
    EXPECT_LE(made.length, writes);
    if (pair.name != "archive") {
      EXPECT_GT(made.adds, 0u);
    }
  }
}

// The streams alone: moves first, then the data commands in offset order,
// and the data stream holds exactly the bytes they carry.
TEST(AlignedPayloadTest, StreamsCarryTheirCommandsBytes) {
  FilePair pair = relocationKinds(9)[1];
  MemorySink commands;
  MemorySink data;
  AlignedSummary summary = writeAlignedCommands(pair.oldData, pair.newData, commands, data);
  EXPECT_TRUE(summary.suffixMatcher);
  EXPECT_EQ(data.size(), summary.writtenBytes + summary.addedBytes);
  EXPECT_EQ(commands.bytes().back(), CMD_END);
  EXPECT_GT(summary.moves, 0u);
  EXPECT_GE(summary.segments, summary.moves);
}

// Above the suffix matcher's size limit the block-index matcher aligns:
// the streams, framed by the tests' own 1.1 builder, still make NEW.
TEST(AlignedPayloadTest, LargeOldFallsBackToTheBlockIndex) {
  std::vector<FilePair> pairs = relocationKinds(11);
  pairs.push_back(randomPair(12, 40000));
  for (const FilePair& pair : pairs) {
    SCOPED_TRACE(pair.name);
    MemorySink commands;
    MemorySink data;
    AlignedSummary summary = writeAlignedCommands(pair.oldData, pair.newData, commands, data, {}, StreamCost::kCompressed, 0);
    EXPECT_FALSE(summary.suffixMatcher);
    applyStreams(pair, commands, data);
  }
}

}  // namespace
}  // namespace selfpatch::creator::testing
