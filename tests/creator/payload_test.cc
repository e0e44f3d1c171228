// Payloads made in memory and applied by the applier's engine in this
// process: every kind of edit and many random ones reproduce NEW, have the
// promised form, and cost what their edits cost.
#include <gtest/gtest.h>

#include "creator/byte_sink.h"
#include "creator/payload_creator.h"
#include "pair_generator.h"
#include "payload_expectations.h"
#include "support/temp_dir.h"

namespace selfpatch::creator::testing {
namespace {

using selfpatch::testing::TempDir;

struct Applied {
  std::vector<inspect::Command> commands;
  PayloadSummary summary;
};

// Makes the payload for pair, checks its form, applies it to a copy of OLD
// and expects NEW; applies it once more and expects the target untouched.
Applied makeAndApply(const FilePair& pair) {
  SCOPED_TRACE(pair.name);
  MemorySink sink;
  Applied result;
  result.summary = writePayload(pair.oldData, pair.newData, sink);
  EXPECT_EQ(result.summary.length, sink.size());

  TempDir dir;
  const std::string payloadPath = dir.file("payload");
  selfpatch::testing::writeFile(payloadPath, sink.bytes());
  result.commands = decodePayload(payloadPath);
  expectWellFormed(result.commands, pair.oldData, pair.newData);

  const std::string target = dir.file("target");
  selfpatch::testing::writeFile(target, pair.oldData);
  std::string output;
  EXPECT_TRUE(selfpatch::testing::applyInProcess(target, sink.bytes(), &output));
  EXPECT_EQ(output, "");
  EXPECT_TRUE(selfpatch::testing::readFile(target) == pair.newData) << "the target became NEW";

  EXPECT_TRUE(selfpatch::testing::applyInProcess(target, sink.bytes(), &output));
  EXPECT_TRUE(selfpatch::testing::readFile(target) == pair.newData) << "a second run leaves NEW as it is";
  EXPECT_FALSE(oldLooksPatched(result.commands, pair.oldData) && pair.oldData != pair.newData);
  return result;
}

TEST(PayloadTest, EveryKindOfEditReproducesNew) {
  for (const FilePair& pair : editKinds(1)) makeAndApply(pair);
}

TEST(PayloadTest, RandomEditsReproduceNew) {
  for (uint64_t seed = 1; seed <= 80; ++seed) makeAndApply(randomPair(seed, 40000));
}

// The cost of each kind of edit: literal bytes only where NEW holds bytes
// that OLD lacks, moves only where stretches change place.
TEST(PayloadTest, EditsCostWhatTheyChange) {
  struct Case {
    std::string name;
    uint64_t maxLiteral;  // literal bytes at most
    uint64_t moves;       // moves made
    uint64_t dropped;     // moves given up to break cycles
  };
  // Sizes as made by editKinds. Each cycle costs its shortest block: in
  // "block moves" the 4000-byte block moved to 43000 lands on the source of
  // the 35000 bytes that shift down by 1000 to make room, and they on its own.
  const Case cases[] = {
      {"identical", 0, 0, 0},
      {"empty new", 0, 0, 0},
      {"cut", 0, 0, 0},
      {"deletions", 0, 3, 0},
      {"block moves", 4000, 4, 1},
      {"swap", 2000, 1, 1},
      {"rotation and swap", 3000 + 5000, 2, 2},
      {"both empty", 0, 0, 0},
  };
  auto pairs = editKinds(1);
  for (const Case& c : cases) {
    auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const FilePair& p) { return p.name == c.name; });
    ASSERT_NE(pair, pairs.end()) << c.name;
    Applied applied = makeAndApply(*pair);
    EXPECT_LE(literalBytes(applied.commands), c.maxLiteral) << c.name;
    EXPECT_EQ(applied.summary.moves, c.moves) << c.name;
    EXPECT_EQ(applied.summary.movesWritten, c.dropped) << c.name;
  }
}

// Inserted and replaced bytes are written once each, and the commands that
// carry them cost no more than one relative write per changed run.
TEST(PayloadTest, ScatteredChangesCostTheirBytesAndThreeMore) {
  std::mt19937_64 rng(7);
  Bytes oldData = randomBytes(rng, 200000);
  Bytes newData = oldData;
  uint64_t changed = 0;
  size_t runs = 0;
  for (size_t at = 100; at + 200 < newData.size(); at += 100 + rng() % 400) {
    size_t length = 1 + rng() % 60;
    for (size_t i = at; i < at + length; ++i) newData[i] ^= static_cast<uint8_t>(1 + rng() % 255);
    changed += length;
    ++runs;
  }
  Bytes inserted = randomBytes(rng, 5000);
  newData.insert(newData.begin() + 90000, inserted.begin(), inserted.end());
  Applied applied = makeAndApply({"scattered", oldData, newData});
  EXPECT_EQ(applied.summary.moves, 1u);
  EXPECT_EQ(literalBytes(applied.commands), changed + inserted.size());
  // Header, trailer, END, verification records, one move, and per run a
  // relative write of at most 4 bytes of fields (gaps reach past 255 bytes).
  uint64_t bound = 25 + 5 * 49 + 25 + (changed + inserted.size()) + 4 * (runs + 2);
  EXPECT_LE(applied.summary.length, bound);
}

}  // namespace
}  // namespace selfpatch::creator::testing
