// The applier, run as a patch executable, against the benchmark workload at a
// small scale: its result must be the in-memory model's, byte for byte, and a
// second run must find the target already patched and leave it alone.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "workload/payload11_writer.h"
#include "workload/workload.h"

namespace selfpatch::bench {
namespace {

using selfpatch::testing::readFile;
using selfpatch::testing::runProcess;
using selfpatch::testing::TempDir;

TEST(WorkloadApply, PatchExecutableGivesTheModelsResultAndThenKnowsItIsPatched) {
  Workload workload = planWorkload({.scale = 0.02});  // moves of several chunks, 25,000 writes
  std::vector<uint8_t> payload = workload.payload;
  SealedWorkload sealed = sealWorkload(payload, workload.target);

  TempDir dir;
  const std::string patch = dir.file("patch");
  const std::string target = dir.file("target.bin");
  selfpatch::testing::makePatch(patch, payload);
  selfpatch::testing::writeFile(target, workload.target);

  selfpatch::testing::ProcessResult first = runProcess({patch, target});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out, "");
  std::vector<uint8_t> result = readFile(target);
  ASSERT_EQ(result.size(), sealed.patched.size());
  EXPECT_TRUE(result == sealed.patched);
  EXPECT_EQ(sha256Of(result.data(), result.size()), sealed.expected);

  selfpatch::testing::ProcessResult second = runProcess({patch, target});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("already patched"), std::string::npos) << second.out;
  EXPECT_TRUE(readFile(target) == sealed.patched);
}

// The same commands as a format 1.1 payload give the same result.
TEST(WorkloadApply, Format11PayloadOfTheSameCommandsGivesTheSameResult) {
  Workload workload = planWorkload({.scale = 0.02});
  std::vector<uint8_t> payload = workload.payload;
  SealedWorkload sealed = sealWorkload(payload, workload.target);
  std::vector<uint8_t> payload11 = format11Payload(payload, workload.target, sealed.patched);

  TempDir dir;
  const std::string patch = dir.file("patch");
  const std::string target = dir.file("target.bin");
  selfpatch::testing::makePatch(patch, payload11);
  selfpatch::testing::writeFile(target, workload.target);
  selfpatch::testing::ProcessResult first = runProcess({patch, target});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_TRUE(readFile(target) == sealed.patched);
  selfpatch::testing::ProcessResult second = runProcess({patch, target});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "ERROR: " + target + " was already patched\n\n");
}

}  // namespace
}  // namespace selfpatch::bench
