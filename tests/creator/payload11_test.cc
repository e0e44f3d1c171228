// Format 1.1 payloads of the creator: the same commands as its 1.0 payload,
// laid out as 1.1 (checked byte for byte against the tests' own 1.1
// builder), applied by the engine in this process.
#include <gtest/gtest.h>

#include "creator/byte_sink.h"
#include "creator/payload11_creator.h"
#include "creator/payload_creator.h"
#include "pair_generator.h"
#include "payload_expectations.h"
#include "support/payload11_builder.h"
#include "support/temp_dir.h"

namespace selfpatch::creator::testing {
namespace {

using selfpatch::testing::Payload11Builder;
using selfpatch::testing::TempDir;

// The 1.1 payload that the 1.0 payload's commands make, without its verify records.
Bytes expectedPayload(const FilePair& pair) {
  MemorySink sink10;
  writePayload(pair.oldData, pair.newData, sink10);
  TempDir dir;
  selfpatch::testing::writeFile(dir.file("payload"), sink10.bytes());
  Payload11Builder b;
  for (const inspect::Command& c : decodePayload(dir.file("payload"))) {
    if (c.code == CMD_MOVE) b.move(c.source, c.destination, c.length);
    if (c.code == CMD_RESIZE) b.resize(c.size);
    if (c.isWrite()) b.write(c.code, c.offset, c.data);
    if (c.code == CMD_END) b.end();
  }
  return b.from(pair.oldData).to(pair.newData).build();
}

void makeAndApply(const FilePair& pair) {
  SCOPED_TRACE(pair.name);
  MemorySink sink;
  PayloadSummary summary = writePayload11(pair.oldData, pair.newData, sink);
  EXPECT_EQ(summary.length, sink.size());
  EXPECT_EQ(summary.verifyRecords, 0u);
  EXPECT_TRUE(sink.bytes() == expectedPayload(pair)) << "the 1.0 commands in the 1.1 layout";

  TempDir dir;
  const std::string target = dir.file("target");
  selfpatch::testing::writeFile(target, pair.oldData);
  std::string output;
  EXPECT_TRUE(selfpatch::testing::applyInProcess(target, sink.bytes(), &output));
  EXPECT_EQ(output, pair.oldData == pair.newData ? "ERROR: " + target + " was already patched\n\n" : "");
  EXPECT_TRUE(selfpatch::testing::readFile(target) == pair.newData) << "the target became NEW";

  EXPECT_TRUE(selfpatch::testing::applyInProcess(target, sink.bytes(), &output));
  EXPECT_EQ(output, "ERROR: " + target + " was already patched\n\n");
}

TEST(Payload11Test, EveryKindOfEditReproducesNew) {
  for (const FilePair& pair : editKinds(2)) makeAndApply(pair);
}

TEST(Payload11Test, RandomEditsReproduceNew) {
  for (uint64_t seed = 200; seed <= 220; ++seed) makeAndApply(randomPair(seed, 40000));
}

}  // namespace
}  // namespace selfpatch::creator::testing
