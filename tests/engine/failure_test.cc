// Runs that must fail instead of reporting a half-applied patch as done.
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "support/process.h"

namespace selfpatch::testing {
namespace {

using FailureTest = EngineTest;

// A payload whose command stream is cut: the trailer follows too early.
Bytes cutPayload(const PayloadBuilder& builder, size_t keep) {
  Bytes commands(builder.commands().begin(), builder.commands().begin() + static_cast<long>(keep));
  return wrapPayload(commands);
}

TEST_F(FailureTest, TruncatedStreamFailsAfterApplyingWhatCameBefore) {
  PayloadBuilder builder;
  builder.writeAbsolute(0, {1, 2}).writeAbsolute(10, patternBytes(100, 4)).end();
  const size_t firstWrite = 5;  // 10 00 01 01 02
  struct Case {
    const char* name;
    size_t keep;
  } cases[] = {
      {"inside a write's literal bytes", firstWrite + 50},
      {"inside a write's fields", firstWrite + 2},
      {"before CMD_END", builder.commands().size() - 1},
      {"empty stream", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setTarget(Bytes(20, 0));
    EXPECT_FALSE(apply(cutPayload(builder, c.keep)));
    EXPECT_EQ(output_, "ERROR: patch file " + target() + ".payload is truncated\n\n");
    if (c.keep >= firstWrite) {
      EXPECT_EQ(slice(targetBytes(), 0, 2), (Bytes{1, 2}));
    }
  }
}

TEST_F(FailureTest, TruncatedVerifyRecordFails) {
  setTarget(Bytes(20, 0));
  Bytes commands = {CMD_VERIFY, 0, 0, 0};
  EXPECT_FALSE(apply(wrapPayload(commands)));
  EXPECT_EQ(output_, "ERROR: patch file " + target() + ".payload is truncated\n\n");
}

TEST_F(FailureTest, MoveFromPastTheEndWritesZeros) {
  // Source reaches 100 bytes past the end of a 1000-byte file.
  Bytes original = patternBytes(1000, 5);
  setTarget(original);
  ASSERT_TRUE(apply(PayloadBuilder().move(900, 2000, 200).end()));
  Bytes expected = original;
  expected.resize(2200, 0);
  std::copy(original.begin() + 900, original.end(), expected.begin() + 2000);
  EXPECT_EQ(targetBytes(), expected);
}

TEST_F(FailureTest, NegativePositionFailsTheRun) {
  setTarget(Bytes(20, 0));
  // An 8-byte relative offset that reaches before the start of the file.
  EXPECT_FALSE(apply(PayloadBuilder().writeAbsolute(5, {1}).write(0x1E, ~uint64_t{0} - 100, {2}).end()));
  EXPECT_EQ(output_, "ERROR: write file " + target() + " failed\n\n");
}

// With a file-size limit, writes that grow the target past it fail (EFBIG):
// the run stops with the write failure, status 1, and says "失败".
TEST_F(FailureTest, WriteFailureIsReported) {
  struct Case {
    const char* name;
    PayloadBuilder commands;
  };
  Case cases[] = {
      {"literal write", PayloadBuilder().writeAbsolute(5000, patternBytes(100, 1))},
      {"fill", PayloadBuilder().fill(0, 3 << 20, 1)},
      {"move", PayloadBuilder().move(0, 4000, 1000)},
      {"resize", PayloadBuilder().resize(1 << 20)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    setTarget(Bytes(1000, 0x11));
    std::string patch = dir_.file("patch");
    makePatch(patch, c.commands.end().build());
    ProcessOptions options;
    options.fileSizeLimit = 4096;
    ProcessResult result = runProcess({patch, target()}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "ERROR: write file " + target() + " failed\n\n");
    EXPECT_EQ(result.err, "失败\n");
  }
}

}  // namespace
}  // namespace selfpatch::testing
